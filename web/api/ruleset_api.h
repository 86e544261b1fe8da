// SPDX-License-Identifier: GPL-3.0-or-later
// The firewall's part of the API: the live ruleset, applies and their
// confirmation, and the history with its restores.
#pragma once

#include "call.h"
#include "web_app.h"

namespace fenceloom {

HttpAnswer get_ruleset(WebApp& app, const Call& call);
HttpAnswer post_apply(WebApp& app, const Call& call);
// Counts only over a connection accepted after the apply was answered:
// proof that new connections still get in under the new ruleset.
HttpAnswer post_confirm(WebApp& app, const Call& call);
HttpAnswer get_history(WebApp& app, const Call& call);
HttpAnswer get_history_entry(WebApp& app, const Call& call);
HttpAnswer post_restore(WebApp& app, const Call& call);

}  // namespace fenceloom
