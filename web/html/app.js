// SPDX-License-Identifier: GPL-3.0-or-later
// The first thing the page runs: it takes the answers to the page's first
// two questions (who is signed in, what is live), which the server put into
// the page itself, and hands both to the page. A page that came without
// them asks, both at once, while the rest of the code is made ready.
// Signed out, the ruleset's 401 changes nothing.

import { call, carriedAnswers } from "./api.js";

// When the scripts start, for the account of where a load's time goes.
performance.mark("scripts-run");
const carried = carriedAnswers();
const session = carried ? carried.session : call("GET", "/api/session");
const ruleset = carried ? carried.ruleset : call("GET", "/api/ruleset");
const { start } = await import("./page.js");
start(session, ruleset);
