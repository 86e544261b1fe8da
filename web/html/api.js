// Talks to fenceloom-web: every call is JSON both ways, state-changing calls
// carry the session's CSRF token, and every failure comes back as one plain
// sentence in `data.error` so that views never have to guess what went wrong.
//
//   call(method, path, body)   -> {status, data}
//   setSession(csrf)           remember the token from sign-in
//   onSessionLost(handler)     handler(sentence) when the server forgets us

let csrf = "";
let sessionLost = () => {};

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

export async function call(method, path, body) {
  const headers = { Accept: "application/json" };
  const init = { method, headers, credentials: "same-origin", cache: "no-store" };
  if (method !== "GET") headers["X-CSRF-Token"] = csrf;
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch {
    return { status: 0, data: { error: "The server cannot be reached; check the connection and try again." } };
  }
  let data = null;
  if ((response.headers.get("Content-Type") || "").includes("application/json")) {
    try {
      data = await response.json();
    } catch {
      data = null;
    }
  }
  if (data === null || typeof data !== "object") data = {};
  if (!response.ok && typeof data.error !== "string") data.error = fallbackSentence(response.status);
  // Signing in answers 401 for a wrong password; that is not a lost session.
  if (response.status === 401 && path !== "/api/session") sessionLost(data.error);
  return { status: response.status, data };
}
