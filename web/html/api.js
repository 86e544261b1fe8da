// SPDX-License-Identifier: GPL-3.0-or-later
// Talks to fenceloom-web: every call is JSON both ways, state-changing calls
// carry the session's CSRF token, and every failure comes back as one plain
// sentence in `data.error` so that views never have to guess what went wrong.
// Every answer's Date header also tells how far the server's clock is from
// this browser's, so that deadlines the server names can be counted here.
//
//   call(method, path, body, {timeout})  -> {status, data, received}; status 0 when
//                                           the server could not be reached in
//                                           time; received: Date.now() as it came
//   carriedAnswers()                     -> {session, ruleset}: the answers to the
//                                           page's first two GETs that came inside
//                                           the page, as call() gives them; null
//                                           when the page came without them
//   setSession(csrf)                     remember the token from sign-in
//   onSessionLost(handler)               handler(sentence) when the server forgets us
//   earliestLocalTime(serverSeconds)     the earliest this browser's Date.now() may
//                                        read at that server time (NaN: unknown)

let csrf = "";
let sessionLost = () => {};

// The server's clock minus this one's, in ms, narrowed by every answer: an
// answer sent at server time D (whole seconds) left after the request
// started and arrived before it ended, so the offset lies between
// D - arrival and D + 1 s - start. A late answer gives a loose bound, never
// a wrong one.
let offsetLow = -Infinity;
let offsetHigh = Infinity;

function learnClock(sent, started, arrived) {
  if (Number.isNaN(sent)) return;
  const low = sent - arrived;
  const high = sent + 1000 - started;
  // A clock that moved makes the bounds disagree; start over from this answer.
  if (low > offsetHigh || high < offsetLow) {
    offsetLow = low;
    offsetHigh = high;
  } else {
    offsetLow = Math.max(offsetLow, low);
    offsetHigh = Math.min(offsetHigh, high);
  }
}

// The server's clock taken as far ahead as the answers allow, so that a
// deadline counted with it comes early rather than late.
export function earliestLocalTime(serverSeconds) {
  return Number.isFinite(offsetHigh) ? serverSeconds * 1000 - offsetHigh : NaN;
}

export function setSession(token) {
  csrf = token || "";
}

export function onSessionLost(handler) {
  sessionLost = handler;
}

// Sentences for answers that do not carry one of their own, such as a
// proxy's error page or a limit enforced before the JSON layer.
function fallbackSentence(status) {
  if (status === 413) return "The ruleset is larger than the server accepts.";
  if (status === 404) return "The server does not know this item.";
  if (status >= 500) return `The server failed to answer (status ${status}).`;
  return `The server refused the request (status ${status}).`;
}

// An answer's body as the views take it: an object, with a sentence when
// it is a refusal.
function readable(status, data) {
  const object = data !== null && typeof data === "object" ? data : {};
  if ((status < 200 || status > 299) && typeof object.error !== "string") object.error = fallbackSentence(status);
  return object;
}

export async function call(method, path, body, { timeout = 0 } = {}) {
  const headers = { Accept: "application/json" };
  const init = { method, headers, credentials: "same-origin", cache: "no-store" };
  if (method !== "GET") headers["X-CSRF-Token"] = csrf;
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const abort = new AbortController();
  init.signal = abort.signal;
  const timer = timeout > 0 ? setTimeout(() => abort.abort(), timeout) : null;
  const started = Date.now();
  let response;
  let received;
  let data = null;
  try {
    response = await fetch(path, init);
    received = Date.now();
    learnClock(Date.parse(response.headers.get("Date") || ""), started, received);
    if ((response.headers.get("Content-Type") || "").includes("application/json")) {
      try {
        data = await response.json();
      } catch {
        data = null;
      }
    }
  } catch {
    return {
      status: 0,
      data: { error: "The server cannot be reached; check the connection and try again." },
      received: Date.now(),
    };
  } finally {
    clearTimeout(timer);
  }
  data = readable(response.status, data);
  // Signing in answers 401 for a wrong password, and asking whether a
  // session exists answers 401 when none does; neither loses one.
  if (response.status === 401 && path !== "/api/session") sessionLost(data.error);
  return { status: response.status, data, received };
}

export function carriedAnswers() {
  const block = document.getElementById("first-answers");
  let carried = null;
  try {
    carried = JSON.parse(block ? block.textContent : "");
  } catch {
    return null;
  }
  if (carried === null || typeof carried !== "object" || !carried.session || !carried.ruleset) return null;
  // The server wrote them between the page's request and its first byte;
  // both moments on this browser's clock, which may run apart from the
  // performance timeline's.
  const page = performance.getEntriesByType("navigation")[0];
  const origin = Date.now() - performance.now();
  const received = origin + (page ? page.responseStart : performance.now());
  learnClock(Number(carried.time) * 1000, origin + (page ? page.requestStart : 0), received);
  const taken = ({ status, data }) => ({ status, data: readable(status, data), received });
  return { session: taken(carried.session), ruleset: taken(carried.ruleset) };
}
