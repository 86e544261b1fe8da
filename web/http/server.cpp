// SPDX-License-Identifier: GPL-3.0-or-later
#include "server.h"

#include "client_address.h"
#include "journal.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <chrono>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace fenceloom {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

namespace {

// The request line and headers together, and how many header fields.
constexpr std::uint32_t head_limit = 8192;
constexpr std::size_t field_limit = 100;
// Room for a head and what a client may send behind it before it is read.
constexpr std::size_t read_buffer_limit = 2 * head_limit;
// Handlers that may block (password checks, installs, file reads) run here;
// at most a few password checks run at once, so the rest stay free.
constexpr int worker_threads = 4;
// A body, and an answer, must move at least this fast.
constexpr auto body_deadline = std::chrono::seconds(30);
constexpr auto write_deadline = std::chrono::seconds(30);
constexpr auto goodbye_deadline = std::chrono::seconds(2);
// Once stopping, an answer gets this long to reach its client, and the
// requests in hand this long in all: a client that does not read, or keeps
// the workers busy, must not hold back the stop.
constexpr auto stop_write_grace = std::chrono::seconds(2);
constexpr auto stop_limit = std::chrono::seconds(4);
constexpr std::size_t drain_limit = 1024 * 1024;
// Refused connections drained at once, each read taking up to this much.
// A flood of refused bodies would otherwise keep the one I/O thread busy
// reading and dropping them; beyond these the connection is closed at once,
// and its answer may be lost to the reset.
constexpr int drains_at_once = 16;
constexpr std::size_t drain_read = 64 * 1024;
// Bodies held at once over all connections: this much, or one body of
// max_body_bytes when that is larger. Beyond it a request is answered 503
// before its body is read.
constexpr std::size_t body_budget = 16 * 1024 * 1024;
// After a request whose body was at least this large, freed memory is
// given back to the system.
constexpr std::size_t large_body = 256 * 1024;
constexpr int crowd = 64;

const char* const content_security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

// TLS 1.2 only with forward secrecy and an AEAD cipher; TLS 1.3 offers
// nothing else.
const char* const tls12_ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace

struct OpenConnection;

struct ServerState {
    WebSettings web;
    asio::io_context io{1};
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    asio::steady_timer accept_pause{io};
    asio::steady_timer stop_writes{io};
    asio::steady_timer stop_deadline{io};
    asio::thread_pool workers{worker_threads};
    RequestHandler handler;
    HeadJudge judge;
    ClientLog* log = nullptr;
    // Touched only on the I/O thread.
    int connections = 0;
    std::unordered_map<std::string, int> per_client;
    int in_hand = 0;  // requests read and not yet answered
    // Connections waiting for their first or next request.
    std::unordered_set<OpenConnection*> idle;
    // Connections writing an answer.
    std::unordered_set<OpenConnection*> writing;
    std::size_t body_bytes = 0;  // reserved by bodies being read or in hand
    int draining = 0;
    // What drained connections read lands here and is dropped; one I/O
    // thread, so one buffer serves them all.
    std::vector<char> dropped = std::vector<char>(drain_read);
    // The most connections held since memory was last given back.
    int connections_peak = 0;
    bool stopping = false;
};

using Stream = beast::ssl_stream<beast::tcp_stream>;
using Parser = http::request_parser<http::string_body>;

struct OpenConnection {
    std::shared_ptr<ServerState> server;
    Stream stream;
    beast::flat_buffer buffer{read_buffer_limit};
    std::string address;
    std::string client;  // the address as the limits count it
    Clock::time_point accepted;
    Clock::time_point idle_since;
    std::optional<Parser> parser;
    http::response<http::string_body> response;
    std::size_t body_limit = 0;  // what this request's body may bring
    std::size_t body_reserved = 0;
    bool in_hand = false;
    bool refused = false;  // its request was refused unread

    OpenConnection(std::shared_ptr<ServerState> owner, tcp::socket socket, std::string from)
        : server(std::move(owner)), stream(std::move(socket), server->tls), address(std::move(from)),
          client(client_of(address)), accepted(Clock::now()), idle_since(accepted)
    {
        server->connections += 1;
        server->connections_peak = std::max(server->connections_peak, server->connections);
        server->per_client[client] += 1;
    }
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;
    ~OpenConnection()
    {
        server->idle.erase(this);
        server->writing.erase(this);
        server->body_bytes -= body_reserved;
        server->connections -= 1;
        if (--server->per_client[client] == 0)
            server->per_client.erase(client);
        // Once a crowd of connections has mostly gone, the memory their
        // buffers took is given back rather than kept for the next crowd.
        if (server->connections_peak >= crowd && server->connections * 4 < server->connections_peak) {
            malloc_trim(0);
            server->connections_peak = server->connections;
        }
    }
};

namespace {

using Link = std::shared_ptr<OpenConnection>;

beast::tcp_stream& tcp_of(OpenConnection& c)
{
    return beast::get_lowest_layer(c.stream);
}

bool load_tls(SSL_CTX& context, const Settings& settings, std::string& failure)
{
    SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION);
    SSL_CTX_set_options(&context,
                        SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // An idle connection then holds no TLS record buffers.
    SSL_CTX_set_mode(&context, SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_set_cipher_list(&context, tls12_ciphers) != 1) {
        failure = "cannot set the TLS ciphers: " + describe_openssl_errors();
        return false;
    }
    if (SSL_CTX_use_certificate_chain_file(&context, settings.files.tlscert.c_str()) != 1) {
        failure =
            "cannot load the TLS certificate " + settings.files.tlscert + ": " + describe_openssl_errors();
        return false;
    }
    const std::string mismatch = "the TLS key " + settings.files.tlskey +
                                 " does not belong to the certificate " + settings.files.tlscert;
    if (SSL_CTX_use_PrivateKey_file(&context, settings.files.tlskey.c_str(), SSL_FILETYPE_PEM) != 1) {
        // Loading the key already compares it with the certificate.
        const bool other_key = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
        failure = (other_key ? mismatch : "cannot load the TLS key " + settings.files.tlskey) + ": " +
                  describe_openssl_errors();
        return false;
    }
    if (SSL_CTX_check_private_key(&context) != 1) {
        failure = mismatch + ": " + describe_openssl_errors();
        return false;
    }
    return true;
}

std::string_view view_of(beast::string_view text)
{
    return {text.data(), text.size()};
}

// An answer the server makes itself, as JSON under /api/ and as text
// elsewhere, like the handlers' own.
HttpAnswer server_answer(int status, std::string_view path, const std::string& sentence)
{
    HttpAnswer answer;
    answer.status = status;
    answer.close = true;
    if (is_api(path)) {
        answer.body = nlohmann::json{{"error", sentence}}.dump();
        answer.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
    } else {
        answer.body = sentence + "\n";
        answer.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    }
    return answer;
}

// A body's bytes leave the budget once its answer is back; after a large
// one the allocator gives the freed memory back, so that a burst of large
// requests does not leave the process holding it.
void release_body(OpenConnection& c)
{
    if (c.body_reserved == 0)
        return;
    const bool large = c.body_reserved >= large_body;
    c.server->body_bytes -= c.body_reserved;
    c.body_reserved = 0;
    if (large)
        malloc_trim(0);
}

void maybe_finish_stop(ServerState& server)
{
    if (server.stopping && server.in_hand == 0)
        server.io.stop();
}

void wait_for_request(Link c);
void read_head(Link c);

// Ends the connection: TLS says goodbye when it can, briefly; then the
// socket closes with the last reference.
void close_connection(Link c)
{
    tcp_of(*c).expires_after(goodbye_deadline);
    Stream& stream = c->stream;
    stream.async_shutdown([c = std::move(c)](error_code) {});
}

// After a refused request the client may still be sending what we will
// never read; closing then would reset the connection and could discard
// the answer before the client reads it. So the sending side is shut, and
// what still arrives is read and dropped, up to a bound in bytes and time.
void drain(Link c, std::size_t budget)
{
    OpenConnection& connection = *c;
    tcp_of(connection)
        .async_read_some(asio::buffer(connection.server->dropped),
                         [c = std::move(c), budget](error_code ec, std::size_t got) mutable {
                             if (!ec && got < budget)
                                 drain(std::move(c), budget - got);
                             else
                                 c->server->draining -= 1;
                         });
}

void drain_then_close(Link c)
{
    ServerState& server = *c->server;
    if (server.draining >= drains_at_once) {
        tcp_of(*c).close();
        return;
    }
    server.draining += 1;
    error_code ignored;
    tcp_of(*c).socket().shutdown(tcp::socket::shutdown_send, ignored);
    tcp_of(*c).expires_after(goodbye_deadline);
    drain(std::move(c), drain_limit);
}

void close_idle_before(ServerState& server, Clock::time_point time)
{
    for (OpenConnection* idle : server.idle)
        if (idle->accepted < time)
            tcp_of(*idle).close();
}

// The server's clock in the form HTTP dates take: the page counts the
// deadlines this server names (a pending apply's confirm_by) against it.
std::string http_date()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

void send_answer(Link c, HttpAnswer answer, bool head_only)
{
    release_body(*c);
    if (answer.close_older)
        close_idle_before(*c->server, Clock::now());
    http::response<http::string_body>& response = c->response;
    response = {};
    const Parser* parser = c->parser ? &*c->parser : nullptr;
    const bool keep_alive = !answer.close && parser != nullptr && parser->is_done() &&
                            parser->get().keep_alive() && !c->server->stopping;
    response.version(parser != nullptr && parser->get().version() == 10 ? 10 : 11);
    response.result(static_cast<unsigned>(answer.status));
    // Inserted, not set: an answer may carry several Set-Cookie fields.
    for (auto& [name, value] : answer.headers)
        response.insert(name, value);
    response.set("Content-Security-Policy", content_security_policy);
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    response.set("X-Frame-Options", "DENY");
    response.set(http::field::strict_transport_security, "max-age=31536000");
    response.set(http::field::date, http_date());
    response.content_length(answer.body.size());
    if (!head_only)
        response.body() = std::move(answer.body);
    response.keep_alive(keep_alive);

    tcp_of(*c).expires_after(c->server->stopping ? stop_write_grace : write_deadline);
    OpenConnection& connection = *c;
    c->server->writing.insert(&connection);
    http::async_write(connection.stream, connection.response,
                      [c = std::move(c), keep_alive,
                       written = std::move(answer.written)](error_code ec, std::size_t) mutable {
                          if (!ec && written)
                              written();
                          ServerState& server = *c->server;
                          server.writing.erase(c.get());
                          if (c->in_hand) {
                              c->in_hand = false;
                              server.in_hand -= 1;
                          }
                          maybe_finish_stop(server);
                          if (ec)
                              return;
                          if (keep_alive)
                              wait_for_request(std::move(c));
                          else if (c->refused)
                              drain_then_close(std::move(c));
                          else
                              close_connection(std::move(c));
                      });
}

// The request as far as its head goes: the body is moved in later.
HttpRequest head_of(const OpenConnection& c)
{
    const auto& message = c.parser->get();
    HttpRequest request;
    request.method = std::string(view_of(message.method_string()));
    const std::string_view target = view_of(message.target());
    const std::size_t question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos)
        request.query = std::string(target.substr(question + 1));
    for (const auto& field : message) {
        std::string name(view_of(field.name_string()));
        for (char& ch : name)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        request.headers.emplace_back(std::move(name), std::string(view_of(field.value())));
    }
    request.client_address = c.address;
    request.accepted = c.accepted;
    return request;
}

// Runs the handler on a worker and brings its answer back to the I/O
// thread.
void hand_over(Link c)
{
    ServerState& server = *c->server;
    c->in_hand = true;
    server.in_hand += 1;
    HttpRequest request = head_of(*c);
    request.body = std::move(c->parser->get().body());
    const bool head_only = request.method == "HEAD";
    asio::post(server.workers, [c = std::move(c), request = std::move(request), head_only]() mutable {
        HttpAnswer answer;
        try {
            answer = c->server->handler(request);
        } catch (const std::exception& e) {
            log_error(request.method + " " + request.path + " failed: " + e.what());
            answer = server_answer(500, request.path, "internal error");
        }
        // Freed before the answer goes back, so that the memory can be
        // given back once it is written.
        std::string().swap(request.body);
        ServerState& server = *c->server;
        asio::post(server.io, [c = std::move(c), answer = std::move(answer), head_only]() mutable {
            send_answer(std::move(c), std::move(answer), head_only);
        });
    });
}

// Bytes the parser refused are answered once, and the connection closed:
// what follows them cannot be trusted to start a request.
void refuse_request(Link c, const error_code& ec)
{
    const std::string_view path = c->parser ? view_of(c->parser->get().target()) : "";
    const std::string where = std::string(path.substr(0, path.find('?')));
    c->refused = true;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        send_answer(
            std::move(c),
            server_answer(431, where,
                          "The request head is larger than " + std::to_string(head_limit) + " bytes."),
            false);
    else if (ec == http::error::body_limit) {
        const bool before_sign_in = c->body_limit < c->server->web.max_body_bytes;
        const std::string sentence = "The request body is larger than " + std::to_string(c->body_limit) +
                                     " bytes" + (before_sign_in ? " before sign-in." : ".");
        send_answer(std::move(c), server_answer(413, where, sentence), false);
    } else
        send_answer(std::move(c), server_answer(400, where, "The request is malformed."), false);
}

bool parser_refused(const error_code& ec)
{
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

void read_body(Link c)
{
    tcp_of(*c).expires_after(body_deadline);
    OpenConnection& connection = *c;
    http::async_read(connection.stream, connection.buffer, *connection.parser,
                     [c = std::move(c)](error_code ec, std::size_t) mutable {
                         if (ec) {
                             if (parser_refused(ec))
                                 refuse_request(std::move(c), ec);
                             return;
                         }
                         hand_over(std::move(c));
                     });
}

// What the head allows: the body it may bring, judged by a worker since
// a token is looked up in a file. A request that may bring none of its
// body is answered without reading it; one over the budget of bodies held
// at once waits for a later try.
void judge_head(Link c)
{
    ServerState& server = *c->server;
    if (!server.judge) {
        read_body(std::move(c));
        return;
    }
    HttpRequest head = head_of(*c);
    asio::post(server.workers, [c = std::move(c), head = std::move(head)]() mutable {
        HeadVerdict verdict;
        try {
            verdict = c->server->judge(head);
        } catch (const std::exception& e) {
            log_error(head.method + " " + head.path + " failed: " + e.what());
            verdict.answer = server_answer(500, head.path, "internal error");
        }
        ServerState& server = *c->server;
        asio::post(server.io, [c = std::move(c), verdict = std::move(verdict),
                               head_only = head.method == "HEAD", path = head.path]() mutable {
            ServerState& server = *c->server;
            if (verdict.answer) {
                c->refused = true;
                send_answer(std::move(c), std::move(*verdict.answer), head_only);
                return;
            }
            Parser& parser = *c->parser;
            const std::size_t limit = std::min(verdict.body_limit, server.web.max_body_bytes);
            c->body_limit = limit;
            parser.body_limit(limit);
            const std::uint64_t length = parser.content_length().value_or(parser.chunked() ? limit : 0);
            if (length > limit) {
                refuse_request(std::move(c), http::error::body_limit);
                return;
            }
            const std::size_t budget = std::max(body_budget, server.web.max_body_bytes);
            if (server.body_bytes + length > budget) {
                c->refused = true;
                HttpAnswer busy =
                    server_answer(503, path, "The server is busy with other requests; try again.");
                set_header(busy, "Retry-After", "1");
                send_answer(std::move(c), std::move(busy), false);
                return;
            }
            c->body_reserved = static_cast<std::size_t>(length);
            server.body_bytes += c->body_reserved;
            read_body(std::move(c));
        });
    });
}

void read_head(Link c)
{
    c->parser.emplace();
    c->parser->header_limit(head_limit);
    c->body_limit = c->server->web.max_body_bytes;
    c->parser->body_limit(c->body_limit);
    OpenConnection& connection = *c;
    http::async_read_header(connection.stream, connection.buffer, *connection.parser,
                            [c = std::move(c)](error_code ec, std::size_t) mutable {
                                if (ec) {
                                    if (parser_refused(ec))
                                        refuse_request(std::move(c), ec);
                                    return;
                                }
                                const auto& fields = c->parser->get().base();
                                if (static_cast<std::size_t>(std::distance(fields.begin(), fields.end())) >
                                    field_limit) {
                                    refuse_request(std::move(c), http::error::header_limit);
                                    return;
                                }
                                judge_head(std::move(c));
                            });
}

// Between requests the connection may sit idle; once the first byte of the
// next one arrives, its head must follow within the head deadline.
void wait_for_request(Link c)
{
    const WebSettings& web = c->server->web;
    if (c->server->stopping) {
        close_connection(std::move(c));
        return;
    }
    if (c->buffer.size() > 0) {
        tcp_of(*c).expires_after(std::chrono::seconds(web.header_timeout_seconds));
        read_head(std::move(c));
        return;
    }
    tcp_of(*c).expires_after(std::chrono::seconds(web.idle_timeout_seconds));
    OpenConnection& connection = *c;
    connection.idle_since = Clock::now();
    c->server->idle.insert(&connection);
    connection.stream.async_read_some(connection.buffer.prepare(head_limit),
                                      [c = std::move(c)](error_code ec, std::size_t got) mutable {
                                          c->server->idle.erase(c.get());
                                          if (ec)
                                              return;
                                          c->buffer.commit(got);
                                          wait_for_request(std::move(c));
                                      });
}

// A new connection may sit idle as long as a kept-alive one; from its
// first byte the TLS handshake must be done within the head deadline, and
// then it waits for its first request as between requests.
void start_connection(Link c)
{
    const WebSettings& web = c->server->web;
    tcp_of(*c).expires_after(std::chrono::seconds(web.idle_timeout_seconds));
    OpenConnection& connection = *c;
    c->server->idle.insert(&connection);
    tcp_of(connection)
        .async_read_some(connection.buffer.prepare(head_limit), [c = std::move(c)](error_code ec,
                                                                                   std::size_t got) mutable {
            c->server->idle.erase(c.get());
            if (ec)
                return;
            c->buffer.commit(got);
            tcp_of(*c).expires_after(std::chrono::seconds(c->server->web.header_timeout_seconds));
            OpenConnection& connection = *c;
            connection.stream.async_handshake(ssl::stream_base::server, connection.buffer.data(),
                                              [c = std::move(c)](error_code ec, std::size_t used) mutable {
                                                  if (ec)
                                                      return;
                                                  c->buffer.consume(used);
                                                  // What followed the handshake, if anything,
                                                  // was encrypted and is read again through TLS.
                                                  c->buffer.consume(c->buffer.size());
                                                  wait_for_request(std::move(c));
                                              });
        });
}

std::string address_of(const tcp::socket& socket)
{
    error_code ec;
    asio::ip::address address = socket.remote_endpoint(ec).address();
    if (ec)
        return "";
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

void accept_next(std::shared_ptr<ServerState> server);

// The connection that has waited longest for a request, of `client` or of
// anyone when `client` is empty; null when every one is busy.
OpenConnection* longest_idle(const ServerState& server, const std::string& client)
{
    OpenConnection* found = nullptr;
    for (OpenConnection* idle : server.idle)
        if ((client.empty() || idle->client == client) && (!found || idle->idle_since < found->idle_since))
            found = idle;
    return found;
}

void take_connection(const std::shared_ptr<ServerState>& server, tcp::socket socket)
{
    const std::string address = address_of(socket);
    if (address.empty())
        return;
    const std::string client = client_of(address);
    const auto held = server->per_client.find(client);
    const int from_client = held == server->per_client.end() ? 0 : held->second;
    const bool client_full = from_client >= server->web.max_connections_per_address;
    if (server->connections >= server->web.max_connections || client_full) {
        // A full table makes room by closing the connection idle longest
        // (of that client when the client has its share), so that clients
        // holding connections open cannot keep a new one out.
        OpenConnection* victim = longest_idle(*server, client_full ? client : "");
        if (victim == nullptr) {
            journal_client(*server->log, address,
                           "refused a connection from " + address + ": " +
                               (client_full ? std::to_string(from_client) + " are open from " + client
                                            : std::to_string(server->connections) + " are open"));
            return;  // the socket closes here
        }
        server->idle.erase(victim);
        tcp_of(*victim).close();
    }
    error_code ignored;
    // An answer's head and body go out as one, without waiting for the
    // client's delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), ignored);
    start_connection(std::make_shared<OpenConnection>(server, std::move(socket), address));
}

void accept_next(std::shared_ptr<ServerState> server)
{
    ServerState& state = *server;
    state.acceptor.async_accept([server = std::move(server)](error_code ec, tcp::socket socket) mutable {
        if (server->stopping)
            return;
        if (!ec) {
            take_connection(server, std::move(socket));
            accept_next(std::move(server));
            return;
        }
        // Out of descriptors or memory: pause rather than spin, and try
        // again once some connection may have ended.
        journal_client(*server->log, "(accept)", "accepting a connection failed: " + ec.message());
        ServerState& state = *server;
        state.accept_pause.expires_after(std::chrono::milliseconds(100));
        state.accept_pause.async_wait(
            [server = std::move(server)](error_code) mutable { accept_next(std::move(server)); });
    });
}

}  // namespace

Failure open_server(const Settings& settings, const WebSettings& web, Server& server)
{
    auto state = std::make_shared<ServerState>();
    state->web = web;
    std::string failure;
    if (!load_tls(*state->tls.native_handle(), settings, failure))
        return failure;

    error_code ec;
    const asio::ip::address address = asio::ip::make_address(web.listen, ec);
    if (ec)
        return "web.listen " + web.listen + " is not an IP address";
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(settings.connection.port));
    const std::string where =
        "cannot listen on " + web.listen + " port " + std::to_string(settings.connection.port);
    state->acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        state->acceptor.bind(endpoint, ec);
    if (!ec)
        state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return where + ": " + ec.message();
    server.state = std::move(state);
    return std::nullopt;
}

void serve(Server& server, ClientLog& log, RequestHandler handler, HeadJudge judge)
{
    // Bodies above this size get memory of their own from the system and
    // give it back when freed; glibc would otherwise raise the threshold
    // after the first large body and keep every later one in its heap.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(large_body / 2));
    server.state->log = &log;
    server.state->handler = std::move(handler);
    server.state->judge = std::move(judge);
    accept_next(server.state);
    // Answers come back from the workers: without this, the I/O thread would
    // see nothing left to do while the last requests are still in hand.
    const auto keep_running = asio::make_work_guard(server.state->io);
    server.state->io.run();
}

void stop_server(Server& server)
{
    asio::post(server.state->io, [state = server.state] {
        if (state->stopping)
            return;
        state->stopping = true;
        error_code ignored;
        state->acceptor.close(ignored);
        state->accept_pause.cancel();
        // A write under way that has not ended in time closes its
        // connection (its own deadline was set when it began).
        state->stop_writes.expires_after(stop_write_grace);
        state->stop_writes.async_wait([state](error_code ec) {
            if (ec)
                return;
            for (OpenConnection* writing : state->writing)
                tcp_of(*writing).close();
        });
        // Handlers still running then are given up.
        state->stop_deadline.expires_after(stop_limit);
        state->stop_deadline.async_wait([state](error_code ec) {
            if (!ec)
                state->io.stop();
        });
        maybe_finish_stop(*state);
    });
}

}  // namespace fenceloom
