// SPDX-License-Identifier: GPL-3.0-or-later
// The whole service for tests: the real supervisor running the real
// fenceloom-web with real nft, in a private mount and network namespace
// (see tests/harness.h), spoken to over HTTPS with curl inside that
// namespace.
#pragma once

#include "harness.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fenceloom {

struct StackOptions {
    // Lines for the [web] table, after user = "nobody".
    std::string web_table = "confirm_seconds = 5\nidle_timeout_seconds = 2\n";
    // The accounts to create before start, as name and password.
    std::vector<std::pair<std::string, std::string>> accounts = {{"admin", "right horse battery"}};
    // Changes to the four standard tables before they are written.
    std::function<void(Settings&, const TempDir&)> adjust;
};

struct HttpReply {
    int status = 0;                              // 0 when curl could not reach the server
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    nlohmann::json json;  // the body parsed, when it is JSON

    std::string header(const std::string& name) const
    {
        const auto found = headers.find(name);
        return found == headers.end() ? "" : found->second;
    }
};

struct Stack {
    TempDir dir;
    Settings settings;
    std::string web_table;
    Supervisor sup;
    pid_t web_pid = -1;
    std::string cert;
    int requests = 0;
    // Put in front of the supervisor on its exec line at the next start.
    std::string exec_prefix;
    // Shell commands run in the namespace before each start, e.g. a mount.
    std::string before_exec;
};

// The initial live ruleset, and two more to install.
inline constexpr const char* first_ruleset = "flush ruleset\n";
std::string ruleset_allowing(int port);
std::string broken_ruleset();  // port 70000, on line 4, columns 13-17

// The directory, certificate, page files, live file, accounts and settings,
// with nothing started yet.
std::unique_ptr<Stack> prepare_stack(const StackOptions& options = {});
// Starts the supervisor, which starts the web server; does not wait.
void start_processes(Stack& stack);
// Starts the service and waits until it answers over HTTPS; a stack that
// does not come up fails the test and comes back with status 0 replies.
std::unique_ptr<Stack> start_stack(const StackOptions& options = {});
// Starts the supervisor and web server (again) on the same directory and
// waits until it answers.
void restart_stack(Stack& stack);
// Stops it the way systemd does: SIGTERM to the supervisor, then to the web
// server. Returns the supervisor's exit status.
int stop_stack(Stack& stack);

void write_accounts_file(const Stack& stack,
                         const std::vector<std::pair<std::string, std::string>>& accounts);

// One HTTPS request with curl inside the namespace. `jar` names a cookie
// jar in the test directory ("" for none); headers are "Name: value";
// `source` is the client's address (any of 127.0.0.0/8), "" for 127.0.0.1.
HttpReply request(Stack& stack, const std::string& method, const std::string& path,
                  const std::string& body = "", const std::vector<std::string>& headers = {},
                  const std::string& jar = "", const std::string& source = "");

// A browser-like client: a cookie jar, the CSRF value, JSON bodies.
struct Client {
    Stack* stack = nullptr;
    std::string jar;
    std::string csrf;
    std::string source;
};
Client sign_in(Stack& stack, const std::string& user, const std::string& password, HttpReply* reply = nullptr,
               const std::string& source = "");
HttpReply get(Client& client, const std::string& path);
HttpReply post(Client& client, const std::string& path, const nlohmann::json& body);
HttpReply del(Client& client, const std::string& path);

// How a raw TCP connection to the web server is made.
struct RawConnection {
    std::string source;        // the client's address; "" for the kernel's choice
    int timeout_seconds = 10;  // for each send and receive
    int receive_buffer = 0;    // bytes; 0 for the kernel's size
    bool no_delay = false;     // TCP_NODELAY
};
// A TCP connection to the web server made inside the stack's network
// namespace (a socket belongs to the namespace of the thread that makes
// it); -1 when it could not be made.
Fd connect_in_namespace(const Stack& stack, const RawConnection& how = {});

CommandResult in_namespace(const Stack& stack, const std::string& command);
// The root listing step, run as the path unit would run it: the kernel's
// ruleset in the stack's namespace to kernel.json beside the candidate,
// of the web user's group.
CommandResult list_kernel(const Stack& stack);
std::string kernel_listing_file(const Stack& stack);
// The same, also inside the service's mount namespace.
CommandResult in_mounts(const Stack& stack, const std::string& command);
// Ends supervisor and web server with SIGKILL, as a crash or a power cut
// would, and waits for both.
void kill_stack(Stack& stack);
std::string live_file(const Stack& stack);
std::string web_stderr(const Stack& stack);
// How often `part` occurs in `text` (the web server's log, say).
std::size_t count_of(const std::string& text, const std::string& part);

}  // namespace fenceloom
