// SPDX-License-Identifier: GPL-3.0-or-later
// GET /metrics: the web server's numbers (metrics.h) gathered from the
// applier and the history.
#pragma once

#include "call.h"
#include "web_app.h"

namespace fenceloom {

HttpAnswer get_metrics(WebApp& app, const Call& call);

}  // namespace fenceloom
