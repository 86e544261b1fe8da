// SPDX-License-Identifier: GPL-3.0-or-later
// The HTTPS server: one thread owns every socket and a few worker threads
// run the handlers, so an idle or slow connection costs a socket and a
// buffer, never a thread. Every input is bounded before it is buffered:
// the request head (size and field count), the body (chunked or not), the
// time for the TLS handshake and the head, the idle time between requests,
// and the connections held in all and from one client (an address prefix).
// Beyond the connection bounds a new connection takes the place of the one
// idle longest. A request's head is judged before its body is read, and
// the bodies held at once are bounded in all.
#pragma once

#include "client_log.h"
#include "failure.h"
#include "http_message.h"
#include "settings.h"
#include "web_settings.h"

#include <functional>
#include <memory>

namespace fenceloom {

// What the HTTP library needs lives only in server.cpp.
struct ServerState;
struct Server {
    std::shared_ptr<ServerState> state;
};

using RequestHandler = std::function<HttpAnswer(const HttpRequest&)>;
// Runs on the worker threads with the request's head (its body empty).
using HeadJudge = std::function<HeadVerdict(const HttpRequest&)>;

// As root: the certificate and key loaded and the socket listening (the
// key file is root's, the port may be below 1024).
Failure open_server(const Settings& settings, const WebSettings& web, Server& server);

// Serves until stop_server; `handler` runs on the worker threads and may
// block. Without `judge` every head may bring max_body_bytes. Refusals are
// logged through `log`, the handlers' own, so that a client has one share
// of the journal whichever layer refuses it.
void serve(Server& server, ClientLog& log, RequestHandler handler, HeadJudge judge = {});

// From any thread: accept nothing more, give the requests in hand a short
// grace to be answered, and let serve return.
void stop_server(Server& server);

}  // namespace fenceloom
