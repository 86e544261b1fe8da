// SPDX-License-Identifier: GPL-3.0-or-later
// The page's story: learn whether this browser is signed in, show the
// sign-in form or the ruleset, and move between views as the address's
// fragment says (#ruleset, #history, #history/12), so that Back works and a
// reload stays where it was. While the page is in sight it asks the server
// every few seconds what is live, what waits and what the history says
// last, so that another tab's or another admin's apply, Keep or rollback
// shows here too.

import { call, onSessionLost, setSession } from "./api.js";
import {
  applyAnswered,
  applyStarted,
  busy,
  historyChanged,
  initConfirm,
  say,
  setContext,
  stopWatching,
  movedOn,
  watchPending,
} from "./confirm.js";
import { ask } from "./dialog.js";
import { initEditor, isEdited, liveRuleset, loadRuleset, setRulesetText, setWindow, showRefusal } from "./editor.js";
import { initHistory, showEntry, showHistory } from "./history.js";
import { showRunning } from "./running.js";
import { initSignIn, showSignIn } from "./signin.js";

const POLL_MS = 3000;

const views = {
  signin: document.getElementById("view-signin"),
  ruleset: document.getElementById("view-ruleset"),
  history: document.getElementById("view-history"),
  entry: document.getElementById("view-entry"),
  running: document.getElementById("view-running"),
};
const nav = document.getElementById("nav");
const account = document.getElementById("account");
const who = document.getElementById("who");
const hostName = document.getElementById("host");
const loading = document.getElementById("loading");
const editorText = document.getElementById("ruleset-text");

let signedIn = false;
let host = "";
let pollTimer = null;
let lastHistory = null;
// The fragment the page last showed ("ruleset" for none).
let routed = null;

function setHost(name) {
  host = typeof name === "string" ? name : host;
  hostName.textContent = host;
  hostName.hidden = host === "";
  setContext({ host });
}

function showView(name) {
  loading.hidden = true;
  for (const [key, element] of Object.entries(views)) element.hidden = key !== name;
  for (const link of nav.querySelectorAll("a")) {
    const current = link.id === `nav-${name}` || (name === "entry" && link.id === "nav-history");
    if (current) link.setAttribute("aria-current", "page");
    else link.removeAttribute("aria-current");
  }
}

function route() {
  if (!signedIn) return;
  const fragment = location.hash.replace(/^#/, "") || "ruleset";
  if (fragment !== routed) {
    routed = fragment;
    movedOn();
  }
  const entry = /^history\/(\d+)$/.exec(fragment);
  if (entry) {
    showView("entry");
    document.getElementById("entry-title").focus();
    showEntry(Number(entry[1]));
  } else if (fragment === "history") {
    showView("history");
    showHistory();
  } else if (fragment === "running") {
    showView("running");
    showRunning();
  } else {
    showView("ruleset");
  }
}

// ---- watching the server

async function poll() {
  pollTimer = null;
  if (!signedIn) return;
  // While an apply or a Keep is on its way the answer says more, and a new
  // connection may hang if the new ruleset refuses it.
  if (document.visibilityState === "visible" && !busy()) {
    const [ruleset, history] = await Promise.all([
      call("GET", "/api/ruleset", undefined, { timeout: POLL_MS - 500 }),
      call("GET", "/api/history?limit=1", undefined, { timeout: POLL_MS - 500 }),
    ]);
    if (!signedIn) return;
    if (ruleset.status === 200 && !busy()) {
      liveRuleset(ruleset.data);
      watchPending(ruleset.data.pending || null, ruleset.received);
    }
    if (history.status === 200 && Array.isArray(history.data.entries)) {
      const newest = history.data.entries[0] || null;
      const key = newest ? `${newest.id}:${newest.outcome}` : "";
      if (key !== lastHistory) {
        lastHistory = key;
        historyChanged(newest);
        if (!views.history.hidden) showHistory();
      }
    }
  }
  schedulePoll();
}

function schedulePoll(delay = POLL_MS) {
  if (pollTimer !== null) clearTimeout(pollTimer);
  pollTimer = signedIn ? setTimeout(poll, delay) : null;
}

// ---- signing in and out

// The view appears with the live ruleset already in it: shown first and
// filled later, the browser would lay out and paint the page twice.
async function enter(session, ruleset) {
  const answer = await ruleset;
  signedIn = true;
  setSession(session.csrf);
  who.textContent = session.user;
  nav.hidden = false;
  account.hidden = false;
  setHost(session.host);
  const seconds = Number(session.confirm_seconds) > 0 ? Number(session.confirm_seconds) : null;
  setContext({ windowSeconds: seconds, user: session.user });
  setWindow(seconds);
  route();
  const { status, data, received } = await loadRuleset(false, answer);
  if (!views.ruleset.hidden) editorText.focus();
  if (status === 200) watchPending(data.pending || null, received);
  else if (status !== 401) say(data.error);
  schedulePoll(0);
}

function leave(sentence, kind) {
  signedIn = false;
  lastHistory = null;
  schedulePoll();
  setSession("");
  stopWatching();
  nav.hidden = true;
  account.hidden = true;
  showView("signin");
  showSignIn(sentence, kind, host);
}

async function signOut() {
  if (
    isEdited() &&
    !(await ask({
      title: "Sign out and lose your edits?",
      text: "The editor holds edits that were not applied. Signing out throws them away.",
      go: "Sign out",
      stay: "Keep editing",
    }))
  )
    return;
  await call("DELETE", "/api/session");
  leave("You have signed out.", "info");
}

// ---- the answers to a restore, which leads back to the editor

function restored(id, text, status, data, received) {
  if (status === 200 || status === 422) {
    location.hash = "#ruleset";
    // At once, not at the hashchange: what is said next belongs to the editor.
    route();
    setRulesetText(text);
    // The Restore button has just gone from view; the focus follows the text.
    editorText.focus();
  }
  if (status === 422) {
    showRefusal(data);
    data.error = `nft refused apply ${id} this time: ${data.error || "see the marked lines."}`;
  }
  applyAnswered(status, data, received);
}

// `session` and `ruleset` are the first two questions, already asked.
export async function start(session, ruleset) {
  onSessionLost((sentence) => {
    if (signedIn) leave(sentence);
  });
  initSignIn({ onSignedIn: (session) => enter(session, call("GET", "/api/ruleset")) });
  initConfirm({
    onSettled: () => {
      loadRuleset(false);
      if (!views.history.hidden) showHistory();
    },
    onKept: () => {
      // Keep has just gone from view; the admin most likely goes on editing.
      if (!views.ruleset.hidden) editorText.focus();
      else document.getElementById("banner-text").focus();
      if (!views.history.hidden) showHistory();
    },
  });
  initEditor({ onApplied: () => schedulePoll() });
  initHistory({ onRestoring: applyStarted, onRestored: restored });
  document.getElementById("sign-out").addEventListener("click", signOut);
  window.addEventListener("hashchange", route);
  window.addEventListener("beforeunload", (event) => {
    if (!signedIn || !isEdited()) return;
    event.preventDefault();
    // Older browsers ask only when this is set.
    event.returnValue = "";
  });
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") schedulePoll(0);
  });

  const { status, data } = await session;
  setHost(data.host);
  if (status === 200) enter(data, ruleset);
  else leave(status === 401 ? "" : data.error);
}
