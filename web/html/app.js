// SPDX-License-Identifier: GPL-3.0-or-later
// The first thing the page runs: it takes up the two questions the page
// itself asked as it arrived (who is signed in, what is live; preloaded in
// index.html) while the rest of the code is made ready, then hands both
// answers to the page. Signed out, the ruleset's 401 changes nothing.

import { call } from "./api.js";

// When the scripts start, for the account of where a load's time goes.
performance.mark("scripts-run");
const session = call("GET", "/api/session", undefined, { preloaded: true });
const ruleset = call("GET", "/api/ruleset", undefined, { preloaded: true });
const { start } = await import("./page.js");
start(session, ruleset);
