// SPDX-License-Identifier: GPL-3.0-or-later
#include "web_stack.h"

#include "accounts.h"
#include "password.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fenceloom {

namespace {

// Runs a supervisor and its web server for tests and talks to them over HTTPS. prepare_stack lays
// out the directory, certificate, pages and settings, start_processes turns them into a settings
// text and launches the supervisor, and restart_stack polls until a request is answered, then
// notes the web server's pid. From then on curl requests and raw connections find the network
// namespace through sup.pid, so they need a started stack. stop_stack and kill_stack end both
// processes and set the pids to -1; the directory stays, so restart_stack can run again on the
// same files.
constexpr int port = 1969;

// Takes the first pid from the kernel's list of children of the parent's main thread. When the
// file is missing or empty nothing is extracted and the result stays -1.
pid_t child_of(pid_t parent)
{
    const std::string path =
        "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
    std::ifstream children(path);
    pid_t child = -1;
    children >> child;
    return child;
}

// An unreadable or empty file gives an empty string, so a /proc entry that vanishes during the
// listing leaves a gap in the report.
std::string first_line(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// What each thread of a process is doing, for a process that did not end
// when it should have.
std::string describe_threads(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string text;
    std::error_code ec;
    // With the error code, a process that has already gone gives an empty range here instead of an
    // exception.
    for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
        const std::string at = task.path().string();
        const std::string stat = first_line(at + "/stat");
        // The process name stands in parentheses and may itself hold a ')', so the last one is
        // searched. From "12 (a) b) S 1" the two characters after it are " S", which is why
        // "state" is joined below without a space.
        const std::size_t after_name = stat.rfind(')');
        const std::string state = after_name == std::string::npos ? "?" : stat.substr(after_name + 1, 2);
        text += task.path().filename().string() + " " + first_line(at + "/comm") + ": state" + state +
                ", in " + first_line(at + "/wchan") + ", syscall " + first_line(at + "/syscall") + "\n";
    }
    return text;
}

}  // namespace

// The settings text is built anew from the stack's fields at each start, so a test can change
// settings, web_table, exec_prefix or before_exec between two starts.
void start_processes(Stack& stack)
{
    // The peer socket of the harness is not used by the web server, but a
    // second start binds it again.
    std::filesystem::remove(stack.dir.file("peer.sock"));
    RunOptions options;
    // TOML forbids defining a key twice, so the default user is left out when the table brings its
    // own. This is a plain text search: the table must write "user =" with exactly one space.
    const bool names_user = stack.web_table.find("user =") != std::string::npos;
    options.settings = settings_toml(stack.settings) + "[web]\n" + (names_user ? "" : "user = \"nobody\"\n") +
                       stack.web_table;
    // Loopback is down in a new network namespace, and the requests go to localhost. It comes up
    // before the stack's own commands, which may then use it.
    options.before_exec = "ip link set lo up\n" + stack.before_exec;
    options.exec_prefix = stack.exec_prefix;
    stack.sup = start_supervisor(stack.dir, options);
}

// The leading flush makes each load replace the whole ruleset; without it a second load would add
// to the first.
std::string ruleset_allowing(int allowed)
{
    return "flush ruleset\n"
           "table inet filter {\n"
           "\tchain input {\n"
           "\t\ttype filter hook input priority 0; policy accept;\n"
           "\t\ttcp dport " +
           std::to_string(allowed) +
           " accept\n"
           "\t}\n"
           "}\n";
}

std::string broken_ruleset()
{
    return "table inet filter {\n"
           "\tchain input {\n"
           "\t\ttype filter hook input priority 0; policy accept;\n"
           "\t\ttcp dport 70000 accept\n"
           "\t}\n"
           "}\n";
}

// A failed ASSERT returns from this function only, so the caller carries on with the failure
// recorded. The group passed on is that of nobody, the web server's default user.
void write_accounts_file(const Stack& stack, const std::vector<std::pair<std::string, std::string>>& accounts)
{
    std::vector<Account> list;
    for (const auto& [name, password] : accounts)
        list.push_back(Account{name, hash_password(password)});
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_FALSE(write_accounts(accounts_path(stack.settings), list, nobody->pw_gid));
}

std::unique_ptr<Stack> prepare_stack(const StackOptions& options)
{
    auto stack = std::make_unique<Stack>();
    Stack& s = *stack;
    // The web server runs as nobody and must reach the live file and html.
    chmod(s.dir.path.c_str(), 0755);
    s.cert = s.dir.file("tls.crt");
    // The certificate is self-signed, so the same file serves the web server and, as the CA file,
    // curl in request. Its name must match the host in the URLs built there. Without -nodes the
    // key would need a passphrase.
    const CommandResult made =
        run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                    "-nodes -days 1 -subj /CN=localhost -keyout " +
                    shell_quote(s.dir.file("tls.key")) + " -out " + shell_quote(s.cert));
    // ASSERT needs a function returning void, so this records the failure and goes on.
    EXPECT_EQ(made.status, 0) << made.output;
    std::filesystem::create_directories(s.dir.file("html"));
    write_file(s.dir.file("html/index.html"),
               "<!doctype html><title>fenceloom</title><script src=app.js></script>\n");
    write_file(s.dir.file("html/setup.html"),
               "<!doctype html><title>set-up</title><p>fenceloom-user add NAME\n");
    write_file(s.dir.file("html/style.css"), "body { margin: 0 }\n");
    write_file(s.dir.file("html/app.js"), "'use strict';\n");
    write_file(s.dir.file("live.nft"), first_ruleset);

    s.settings.connection.port = port;
    s.settings.paths.savepath = s.dir.file("save");
    s.settings.paths.htmlpath = s.dir.file("html");
    s.settings.files.nft = "/usr/sbin/nft";
    s.settings.files.test = s.dir.file("candidate.nft");
    s.settings.files.conf = s.dir.file("live.nft");
    s.settings.files.webserver = FENCELOOM_WEB_BINARY;
    s.settings.files.tlskey = s.dir.file("tls.key");
    s.settings.files.tlscert = s.cert;
    s.settings.commands.reload = "/usr/sbin/nft -f " + s.dir.file("live.nft");
    // Runs after the defaults, so it can override each of them, and before the accounts are
    // written, so a changed savepath is the one used below.
    if (options.adjust)
        options.adjust(s.settings, s.dir);
    if (!options.accounts.empty()) {
        mkdir(s.settings.paths.savepath.c_str(), 0755);
        write_accounts_file(s, options.accounts);
    }
    s.web_table = options.web_table;
    return stack;
}

std::unique_ptr<Stack> start_stack(const StackOptions& options)
{
    auto stack = prepare_stack(options);
    restart_stack(*stack);
    return stack;
}

void restart_stack(Stack& s)
{
    start_processes(s);
    // Any HTTP status counts as up, even an error; 0 means curl got no reply. The sleeps alone
    // allow 400 times 50 ms, or 20 seconds.
    for (int tries = 0; tries < 400; ++tries) {
        if (request(s, "GET", "/").status != 0) {
            // Looked up only after an answer, when the supervisor must already have started its
            // child.
            s.web_pid = child_of(s.sup.pid);
            return;
        }
        // Once the supervisor has ended no answer can come, so the failure is reported without
        // using up the tries.
        if (!process_running(s.sup.pid))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the web server never answered; its log:\n" << web_stderr(s);
}

// A stack that is not running gives -1 at once, so a second call does nothing.
int stop_stack(Stack& s)
{
    if (s.sup.pid < 0)
        return -1;
    // As systemd stops the service: the supervisor first, then the rest.
    kill(s.sup.pid, SIGTERM);
    // The check matters because kill with pid -1 signals every process the caller may signal.
    if (s.web_pid > 0)
        kill(s.web_pid, SIGTERM);
    const int status = wait_exit(s.sup, 30);
    // The web server was started by the supervisor, not by this process, so it is polled rather
    // than waited for: 400 times 25 ms, or up to 10 seconds.
    for (int tries = 0; s.web_pid > 0 && process_running(s.web_pid) && tries < 400; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The loop ends on exit or on the last try, so the state is checked again. The threads are
    // described before SIGKILL, since their /proc entries go with the process.
    if (s.web_pid > 0 && process_running(s.web_pid)) {
        ADD_FAILURE() << "the web server kept running after the stop; its threads:\n"
                      << describe_threads(s.web_pid) << "its log:\n"
                      << web_stderr(s);
        kill(s.web_pid, SIGKILL);
    }
    s.sup.pid = -1;
    s.web_pid = -1;
    return status;
}

CommandResult in_namespace(const Stack& stack, const std::string& command)
{
    return in_namespace_of(stack.sup.pid, command);
}

std::string kernel_listing_file(const Stack& stack)
{
    return stack.dir.file("kernel.json");
}

// The name of nobody's group differs between systems, so it is looked up by id. If the user or
// group is unknown, the argument is left out.
CommandResult list_kernel(const Stack& stack)
{
    const passwd* nobody = getpwnam("nobody");
    const group* its_group = nobody == nullptr ? nullptr : getgrgid(nobody->pw_gid);
    return in_namespace(stack, std::string(FENCELOOM_LIST_KERNEL) + " " + shell_quote(stack.dir.path) + " " +
                                   (its_group == nullptr ? "" : shell_quote(its_group->gr_name)));
}

CommandResult in_mounts(const Stack& stack, const std::string& command)
{
    return run_command("nsenter -t " + std::to_string(stack.sup.pid) + " -m -n sh -c " +
                       shell_quote(command));
}

// Expects a started stack, unlike stop_stack, which checks for one. The web server gets its own
// SIGKILL because the supervisor's death does not by itself end a child.
void kill_stack(Stack& s)
{
    kill(s.sup.pid, SIGKILL);
    if (s.web_pid > 0)
        kill(s.web_pid, SIGKILL);
    wait_exit(s.sup, 30);
    for (int tries = 0; s.web_pid > 0 && process_running(s.web_pid) && tries < 400; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    s.sup.pid = -1;
    s.web_pid = -1;
}

std::string live_file(const Stack& stack)
{
    return read_file(stack.settings.files.conf);
}

std::string web_stderr(const Stack& stack)
{
    return supervisor_stderr(stack.sup);
}

// The search moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
// An empty part matches at each position and at the end, giving 4 for "abc".
std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count += 1;
    return count;
}

HttpReply request(Stack& s, const std::string& method, const std::string& path, const std::string& body,
                  const std::vector<std::string>& headers, const std::string& jar, const std::string& source)
{
    // The number gives each request its own files, so a later reply does not overwrite an earlier
    // one.
    const std::string n = std::to_string(++s.requests);
    const std::string body_out = s.dir.file("reply-" + n + ".body");
    const std::string head_out = s.dir.file("reply-" + n + ".head");
    // No "Expect: 100-continue" for large bodies: the answer should be to
    // the request as sent.
    std::string command = "curl -sS --max-time 30 --cacert " + shell_quote(s.cert) + " -o " +
                          shell_quote(body_out) + " -D " + shell_quote(head_out) +
                          " -w '%{http_code}' --path-as-is -H 'Expect:' -X " + shell_quote(method);
    for (const std::string& header : headers)
        command += " -H " + shell_quote(header);
    // The body goes through a file and --data-binary, which sends the bytes unchanged, newlines
    // included. An empty body adds no option at all.
    if (!body.empty()) {
        const std::string body_in = s.dir.file("request-" + n + ".body");
        write_file(body_in, body);
        command += " --data-binary @" + shell_quote(body_in);
    }
    if (!source.empty())
        command += " --interface " + shell_quote(source);
    // Reading and writing the same jar sends the cookies of one reply with the next request.
    if (!jar.empty())
        command += " -b " + shell_quote(s.dir.file(jar)) + " -c " + shell_quote(s.dir.file(jar));
    command += " " + shell_quote("https://localhost:" + std::to_string(port) + path);
    const CommandResult ran = in_namespace(s, command);
    HttpReply reply;
    // curl prints the status code last, so only the final three characters are read, whatever
    // precedes them. Without a reply they are "000", which becomes 0.
    const std::size_t code_at = ran.output.size() >= 3 ? ran.output.size() - 3 : 0;
    reply.status = std::atoi(ran.output.substr(code_at).c_str());
    reply.body = read_file(body_out);
    std::istringstream head(read_file(head_out));
    std::string line;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Each response starts with a status line, and curl may record several, such as an interim
        // one before the final. Clearing here keeps only the last one's headers.
        if (line.starts_with("HTTP/")) {
            reply.headers.clear();
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        // Header names are case-insensitive, so lower case makes lookups reliable. The unsigned
        // char cast is needed because tolower is undefined for negative values.
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // A repeated name keeps its last value, so of two Set-Cookie lines only the second
        // remains.
        reply.headers[name] = value;
    }
    // Only this exact type is parsed; one with a charset after it is not. Malformed JSON gives a
    // discarded value instead of an exception.
    if (reply.header("content-type") == "application/json")
        reply.json = nlohmann::json::parse(reply.body, nullptr, false);
    return reply;
}

Client sign_in(Stack& stack, const std::string& user, const std::string& password, HttpReply* reply,
               const std::string& source)
{
    // Named after the request about to be made, so each sign-in has a jar of its own: after 6
    // requests it is "jar-7".
    Client client{&stack, "jar-" + std::to_string(stack.requests + 1), "", source};
    const nlohmann::json body = {{"user", user}, {"password", password}};
    HttpReply signed_in = request(stack, "POST", "/api/session", body.dump(),
                                  {"Content-Type: application/json"}, client.jar, source);
    // After a refused sign-in the token stays empty, and the client can still be used to test
    // requests without a valid one.
    if (signed_in.status == 200)
        client.csrf = signed_in.json.value("csrf", "");
    if (reply)
        *reply = signed_in;
    return client;
}

HttpReply get(Client& client, const std::string& path)
{
    return request(*client.stack, "GET", path, "", {}, client.jar, client.source);
}

// A null body is still sent, as the four characters null, because dump never gives an empty string
// here.
HttpReply post(Client& client, const std::string& path, const nlohmann::json& body)
{
    return request(*client.stack, "POST", path, body.dump(),
                   {"Content-Type: application/json", "X-CSRF-Token: " + client.csrf}, client.jar,
                   client.source);
}

HttpReply del(Client& client, const std::string& path)
{
    return request(*client.stack, "DELETE", path, "", {"X-CSRF-Token: " + client.csrf}, client.jar,
                   client.source);
}

Fd connect_in_namespace(const Stack& stack, const RawConnection& how)
{
    int made = -1;
    // setns moves only the calling thread, so a short-lived one enters the namespace and the
    // test's own thread stays where it was. Joining at once keeps the captured references valid;
    // an early return leaves made at -1.
    std::thread([&] {
        const Fd ns(
            open(("/proc/" + std::to_string(stack.sup.pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
        if (ns.get() < 0 || setns(ns.get(), CLONE_NEWNET) != 0)
            return;
        Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Before the connection, so that the window it offers is small too.
        if (how.receive_buffer > 0)
            setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &how.receive_buffer, sizeof how.receive_buffer);
        // Set before connecting because on Linux the send timeout limits connect too. A value of 0
        // seconds would mean no limit.
        const timeval limit{how.timeout_seconds, 0};
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        const int one = 1;
        if (how.no_delay)
            setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (!how.source.empty()) {
            // The port stays 0, so the kernel picks a free one and only the address is fixed.
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, how.source.c_str(), &local.sin_addr);
            if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
                return;
        }
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        if (connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
            return;
        // The descriptor is handed to the Fd returned below; setting fd.fd to -1 ends the local
        // object's hold on it.
        made = fd.fd;
        fd.fd = -1;
    }).join();
    return Fd(made);
}

}  // namespace fenceloom
