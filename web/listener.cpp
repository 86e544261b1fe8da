#include "listener.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>

namespace fenceloom {

namespace {

// Room for about fifty held keep-alive connections and a few busy ones; a
// connection waiting for a worker waits in the queue, not in a new thread.
constexpr std::size_t worker_threads = 64;
constexpr std::size_t requests_per_connection = 100;

const char* const content_security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

bool load_tls(SSL_CTX& context, const Settings& settings, std::string& failure)
{
    SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION);
    SSL_CTX_set_options(&context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_use_certificate_chain_file(&context, settings.files.tlscert.c_str()) != 1) {
        failure =
            "cannot load the TLS certificate " + settings.files.tlscert + ": " + describe_openssl_errors();
        return false;
    }
    const std::string mismatch =
        "the TLS key " + settings.files.tlskey + " does not belong to the certificate " + settings.files.tlscert;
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

}  // namespace

Failure open_listener(const Settings& settings, const WebSettings& web,
                      std::unique_ptr<httplib::SSLServer>& server)
{
    std::string failure;
    server = std::make_unique<httplib::SSLServer>(
        [&](SSL_CTX& context) { return load_tls(context, settings, failure); });
    if (!server->is_valid())
        return failure.empty() ? "cannot set up TLS: " + describe_openssl_errors() : failure;

    // The library writes a response's head and body separately; with Nagle's
    // algorithm the body then waits for the client's delayed ACK, about 40 ms
    // on every answer after the first on a kept-alive connection.
    server->set_tcp_nodelay(true);
    // The library compresses every text answer with brotli at its slowest
    // setting whenever the browser accepts it: tens of milliseconds of CPU per
    // file of a few kilobytes, on links where size hardly matters, and a
    // compressed answer that holds the CSRF token is what a BREACH-style
    // guess needs. The handler is given the library's own, non-const request,
    // which then decides the encoding; without the header it stays identity.
    server->set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
        const_cast<httplib::Request&>(request).headers.erase("Accept-Encoding");
        return httplib::Server::HandlerResponse::Unhandled;
    });
    const auto idle = static_cast<time_t>(web.idle_timeout_seconds);
    server->set_read_timeout(idle);
    server->set_write_timeout(idle);
    server->set_keep_alive_timeout(idle);
    server->set_keep_alive_max_count(requests_per_connection);
    server->set_payload_max_length(web.max_body_bytes);
    server->new_task_queue = [] { return new httplib::ThreadPool(worker_threads); };
    server->set_default_headers({
        {"Content-Security-Policy", content_security_policy},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
    });

    errno = 0;
    if (!server->bind_to_port(web.listen, settings.connection.port)) {
        const std::string reason = errno != 0 ? ": " + describe_errno(errno) : "";
        return "cannot listen on " + web.listen + " port " + std::to_string(settings.connection.port) +
               reason;
    }
    return std::nullopt;
}

}  // namespace fenceloom
