// The confirmation banner: counts down an installed ruleset's window, keeps
// it on request, and once the window has run out finds out from the server
// what became of it (put back, or putting back failed) and says so.
//
//   initConfirm({onRolledBack})
//   watchPending(pending)   start (or continue) the countdown; null ends it
//   stopWatching()          on sign-out

import { call } from "./api.js";

const banner = document.getElementById("banner");
const bannerText = document.getElementById("banner-text");
const keepButton = document.getElementById("keep");
const closeButton = document.getElementById("banner-close");
const announce = document.getElementById("announce");

const POLL_MS = 500;
// How long to wait for the server to act on a window that has run out
// before saying that its answer is overdue.
const OVERDUE_MS = 30000;

let pendingId = null;
let deadline = 0;
let ticker = null;
let callbacks = {};
// A failed Keep is said beside the countdown, which goes on.
let note = "";

function show(kind, sentence, keepable) {
  banner.className = `banner ${kind}`;
  banner.hidden = false;
  bannerText.textContent = sentence;
  keepButton.hidden = !keepable;
  closeButton.hidden = keepable;
}

function hide() {
  banner.hidden = true;
}

function stopTicker() {
  if (ticker !== null) clearInterval(ticker);
  ticker = null;
}

function secondsLeft() {
  return Math.max(0, Math.ceil((deadline - performance.now()) / 1000));
}

function tick() {
  const left = secondsLeft();
  show(
    "pending",
    `New ruleset installed (#${pendingId}). Keep it within ${left} s, or the previous ruleset is put back.` +
      (note ? ` ${note}` : ""),
    true,
  );
  if (left === 0) {
    stopTicker();
    waitForOutcome(pendingId);
  }
}

export function watchPending(pending) {
  if (!pending) {
    // Only a window this page counted down needs its outcome told; a
    // settled state from the server just ends a countdown that was left.
    if (pendingId !== null && ticker !== null) waitForOutcome(pendingId);
    return;
  }
  const fresh = pending.id !== pendingId;
  if (fresh) note = "";
  pendingId = pending.id;
  // The server's own count, so that the two clocks need not agree.
  deadline = performance.now() + Math.max(0, Number(pending.seconds_left) || 0) * 1000;
  stopTicker();
  tick();
  if (secondsLeft() > 0) ticker = setInterval(tick, 250);
  if (fresh) announce.textContent = bannerText.textContent;
}

export function stopWatching() {
  stopTicker();
  pendingId = null;
  hide();
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitForOutcome(id) {
  stopTicker();
  show("pending", `Time is up for #${id}; waiting for the server to put back the previous ruleset…`, false);
  closeButton.hidden = true;
  const started = performance.now();
  while (pendingId === id) {
    const ruleset = await call("GET", "/api/ruleset");
    if (ruleset.status === 401 || pendingId !== id) return;
    if (ruleset.status === 200) {
      const pending = ruleset.data.pending;
      if (pending && pending.id === id && pending.seconds_left > 0) {
        watchPending(pending);
        return;
      }
      if (!pending || pending.id !== id) {
        await tellOutcome(id, ruleset.data.text);
        return;
      }
    }
    if (performance.now() - started > OVERDUE_MS) {
      show("failed", `The server has not yet put back the previous ruleset for #${id}. Check the history.`, false);
      pendingId = null;
      return;
    }
    await sleep(POLL_MS);
  }
}

async function tellOutcome(id, liveText) {
  const history = await call("GET", "/api/history");
  if (history.status === 401) return;
  const entries = history.status === 200 && Array.isArray(history.data.entries) ? history.data.entries : [];
  const entry = entries.find((e) => e.id === id);
  pendingId = null;
  let kind = "failed";
  let sentence;
  if (!entry) {
    sentence = `The window for #${id} has ended, but the history does not say how.`;
  } else if (entry.outcome === "rolled_back") {
    kind = "rolled-back";
    sentence = `#${id} was not kept in time: the previous ruleset was put back. It is in the editor now.`;
  } else if (entry.outcome === "rollback_failed") {
    sentence = `#${id} was not kept in time, and putting back the previous ruleset failed: ${entry.error || "no reason given"}`;
  } else if (entry.outcome === "confirmed") {
    kind = "ok";
    sentence = `#${id} was kept.`;
  } else {
    sentence = `The window for #${id} has ended with the outcome "${entry.outcome}".`;
  }
  show(kind, sentence, false);
  announce.textContent = sentence;
  callbacks.onSettled?.(liveText);
}

async function keep() {
  if (pendingId === null) return;
  const id = pendingId;
  keepButton.disabled = true;
  const { status, data } = await call("POST", "/api/confirm", { id });
  keepButton.disabled = false;
  if (status === 200) {
    stopTicker();
    pendingId = null;
    const sentence = `#${id} is kept.`;
    show("ok", sentence, false);
    announce.textContent = sentence;
    callbacks.onKept?.();
  } else if (status === 409) {
    // Too late, or kept elsewhere: the server knows which.
    await waitForOutcome(id);
  } else if (status !== 401) {
    note = data.error;
    tick();
  }
}

export function initConfirm(handlers) {
  callbacks = handlers;
  keepButton.addEventListener("click", keep);
  closeButton.addEventListener("click", () => {
    hide();
    document.getElementById("main").focus();
  });
}
