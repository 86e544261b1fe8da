// The first thing the page runs: it asks who is signed in and what is live
// while the rest of its code is still arriving, then hands both answers to
// the page. Signed out, the ruleset's 401 changes nothing.

import { call } from "./api.js";

const session = call("GET", "/api/session");
const ruleset = call("GET", "/api/ruleset");
const { start } = await import("./page.js");
start(session, ruleset);
