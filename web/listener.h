// The HTTPS listener: certificate and key loaded and the socket bound while
// still root (the key file is root's, the port may be below 1024), with
// every limit set before the first connection.
#pragma once

#include "failure.h"
#include "settings.h"
#include "web_settings.h"

#include <httplib.h>

#include <memory>

namespace fenceloom {

Failure open_listener(const Settings& settings, const WebSettings& web,
                      std::unique_ptr<httplib::SSLServer>& server);

}  // namespace fenceloom
