// The HTTP side: the page's static files and the JSON API, every request
// bounded and answered with a status and a sentence.
#pragma once

#include "apply.h"
#include "sessions.h"
#include "settings.h"
#include "throttle.h"
#include "web_settings.h"

#include <httplib.h>

namespace fenceloom {

struct WebApp {
    Settings settings;
    WebSettings web;
    Sessions sessions;
    Throttle throttle;
    fenceloom::Applier applier;
};

// Sends every request of `server` through the routes below.
void install_routes(httplib::Server& server, WebApp& app);

}  // namespace fenceloom
