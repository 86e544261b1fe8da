// SPDX-License-Identifier: GPL-3.0-or-later
// The status bar under the header: the one place that says where the latest
// apply stands (being checked, waiting to be kept with its countdown and
// Keep, kept, refused, put back) and any other news, one sentence at a time.
// Deadlines are the server's, counted here as early as they can fall: a
// countdown that ends a moment soon costs a second of the window, one that
// ends late tells of time to keep that is already gone. Before the apply's
// answer the window is known from the session, so a ruleset that cuts this
// page off is told as such instead of as a long wait. A window that ran out
// is told as what the host does, never as a number or a new countdown,
// however late its answer arrives.
//
//   initConfirm({onSettled(entry, own), onKept(id)})
//   setContext({host, windowSeconds, user})  from the session
//   say(sentence, kind)          other news; beside a running countdown
//   movedOn()                    the admin went to another view or entry, or
//                                reloaded the live ruleset into the editor
//   editing()                    the admin edits the ruleset again
//   applyStarted()               Apply or Restore was pressed
//   applying()                   true until its answer, or its end, is known
//   applyAnswered(status, data, received)  its answer (200 counts down, others
//                                are said); received: when it came (Date.now())
//   watchPending(pending, received)  what an answer that came at `received`
//                                found waiting (null: nothing)
//   historyChanged(newest)       the newest history entry a poll found
//   busy()                       true while an apply or a Keep is on its way
//   stopWatching()               on sign-out

import { call, earliestLocalTime } from "./api.js";

const banner = document.getElementById("banner");
const bannerText = document.getElementById("banner-text");
const keepButton = document.getElementById("keep");
const closeButton = document.getElementById("banner-close");
const announce = document.getElementById("announce");

// An answer slower than this is worth a sentence about why.
const SLOW_MS = 3000;
// How long after the window Keep's answer is still worth waiting for.
const ROLLBACK_GRACE_MS = 2000;
// How long to keep asking what became of an apply before giving up.
const PATIENCE_MS = 60000;
const POLL_MS = 1000;

let callbacks = {};
let context = { host: "", windowSeconds: null, user: "" };

// idle | sending | pending | keeping | settling
let state = "idle";
// The apply counted down: {id, user, deadline (local ms), own, total (s)}.
let current = null;
let sendStart = 0;
// Looking through the history for an apply whose answer has not come.
let hunting = false;
let keepStart = 0;
let newestId = null;
let newestOutcome = null;
let ticker = null;
let ticking = false;
let note = "";
const SILENCE = { kind: "", sentence: "", own: false };
// The news shown while nothing is under way; `own` when it tells the end of
// something this page did (its apply or restore, or its Keep).
let said = SILENCE;
let nearEndAnnounced = false;
// "id:outcome" already told, so that a poll does not tell it twice.
const told = new Set();

const clock = (ms) =>
  new Date(ms).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" });
const secondsUntil = (ms) => Math.max(0, Math.ceil((ms - Date.now()) / 1000));
const applyName = (id, user) => `Apply ${id}${user && user !== context.user ? ` by ${user}` : ""}`;

function setTitle(countdown) {
  const host = context.host ? `${context.host} · ` : "";
  document.title = `${countdown ? `${countdown} · ` : ""}${host}fenceloom`;
}

function show(kind, sentence, keepable) {
  // Prefixed, so that no kind picks up a general class such as .error.
  banner.className = `banner is-${kind}`;
  banner.hidden = false;
  bannerText.textContent = sentence;
  keepButton.hidden = !keepable;
  keepButton.disabled = state === "keeping";
  closeButton.hidden = keepable || state !== "idle";
}

function hide() {
  banner.hidden = true;
  bannerText.textContent = "";
}

function tell(sentence) {
  announce.textContent = sentence;
}

// The earliest the window of an apply still unanswered can end: the server
// starts it once the ruleset is installed, after the request left, and
// counts it on a clock of whole seconds.
function windowEndsAtTheEarliest() {
  return sendStart + ((context.windowSeconds ?? 0) - 1) * 1000;
}

// When the window of `pending` ends, on this browser's clock: its deadline
// on the server's clock taken as far ahead as the answers allow, or its
// seconds left counted from when the answer came (less one, as the server
// counts whole seconds), whichever comes first. The first is never late;
// the second holds when the browser's clock has moved since the answers.
function deadlineOf(pending, received) {
  const byClock = earliestLocalTime(Number(pending.confirm_by));
  const left = Number(pending.seconds_left);
  const byCount = Number.isFinite(left) && Number.isFinite(received) ? received + (left - 1) * 1000 : NaN;
  const known = [byClock, byCount].filter(Number.isFinite);
  return known.length > 0 ? Math.min(...known) : Date.now();
}

function render() {
  const now = Date.now();
  if (state === "sending") {
    const waited = now - sendStart;
    if (waited < SLOW_MS) {
      const then = context.windowSeconds ? ` If nft accepts it, you then have ${context.windowSeconds} s to keep it.` : "";
      show("info", `Checking and installing…${then}`, false);
      setTitle("installing");
    } else if (context.windowSeconds === null) {
      // A server that does not say how long the window is: the warning
      // without a time, and the history asked at once.
      show(
        "warn",
        `No answer from the host for ${Math.floor(waited / 1000)} s. The new ruleset may have cut this page's ` +
          "connection; if it did, the host puts the previous ruleset back when the time to keep it runs out, and " +
          "this page then says so.",
        false,
      );
      setTitle("no answer");
      if (!hunting) {
        hunting = true;
        settle(null, true);
      }
    } else if (now < windowEndsAtTheEarliest()) {
      const end = windowEndsAtTheEarliest();
      show(
        "warn",
        `No answer from the host for ${Math.floor(waited / 1000)} s. The new ruleset may have cut this page's ` +
          "connection; if it did, the host puts the previous ruleset back when the time to keep it runs out, " +
          `at ${clock(end)} at the earliest (in ${secondsUntil(end)} s), and this page then says so.`,
        false,
      );
      setTitle(`put back in ${secondsUntil(end)} s?`);
    } else {
      show(
        "warn",
        "No answer from the host. If the new ruleset cut this page's connection, the time to keep it has run " +
          "out and the host puts the previous ruleset back; waiting to hear from it…",
        false,
      );
      setTitle("no answer");
      if (!hunting) {
        hunting = true;
        settle(null, true);
      }
    }
    return;
  }
  if (state === "pending" || state === "keeping") {
    const left = secondsUntil(current.deadline);
    const name = applyName(current.id, current.user);
    if (state === "keeping" && now - keepStart >= SLOW_MS) {
      const unless =
        left > 0
          ? `host puts the previous ruleset back at ${clock(current.deadline)} (in ${left} s).`
          : "time to keep it has run out and the host puts the previous ruleset back.";
      show(
        "warn",
        `Keep has not got through for ${Math.floor((now - keepStart) / 1000)} s. It has to travel over a new ` +
          `connection, and the new ruleset may refuse new connections to this page. Unless it gets through, the ${unless}`,
        true,
      );
    } else {
      show(
        "pending",
        `${name} is installed. Keep it within ${left} s, or the host puts the previous ruleset back.` +
          (note ? ` ${note}` : ""),
        true,
      );
    }
    setTitle(`${left} s to keep`);
    const nearEnd = current.total >= 20 ? 10 : Math.max(2, Math.floor(current.total / 2));
    if (!nearEndAnnounced && left <= nearEnd && left > 0) {
      nearEndAnnounced = true;
      tell(`${left} seconds left to keep apply ${current.id}.`);
    }
    if (left === 0 && state === "pending") settle(current.id, current.own);
    return;
  }
  if (state === "settling") {
    show("pending", `Time is up for apply ${current.id}; waiting for the host to put back the previous ruleset…`, false);
    setTitle("time is up");
    return;
  }
  setTitle("");
  if (said.sentence) show(said.kind, said.sentence, false);
  else hide();
}

// The moment being counted down to, if a number of seconds is shown.
function countingTo() {
  if (state === "pending" || state === "keeping") return current.deadline;
  if (state === "sending" && context.windowSeconds !== null) return windowEndsAtTheEarliest();
  return null;
}

// Drawn every quarter second, and again just as a counted second ends, so
// that no number stays in sight once it is no longer true.
function tick() {
  ticker = null;
  render();
  // Stopped while drawing, or started again with a timer of its own.
  if (!ticking || ticker !== null) return;
  const end = countingTo();
  const toNextSecond = end === null ? Infinity : ((((end - Date.now()) % 1000) + 1000) % 1000) + 1;
  ticker = setTimeout(tick, Math.min(250, toNextSecond));
}

function startTicker() {
  if (ticking) return;
  ticking = true;
  tick();
}

function stopTicker() {
  ticking = false;
  clearTimeout(ticker);
  ticker = null;
}

function finish(kind, sentence, own = true) {
  state = "idle";
  stopTicker();
  note = "";
  said = { kind, sentence, own };
  render();
  tell(sentence);
}

function unsay() {
  said = SILENCE;
  if (state === "idle") render();
}

export function say(sentence, kind = "error") {
  if (state === "pending" || state === "keeping") {
    note = sentence;
  } else {
    said = { kind, sentence, own: true };
  }
  render();
}

// News belongs to the view and the text it was told with: above another
// view or entry, or above the live ruleset reloaded, it would seem to speak
// of that one. A failure stays until dismissed, since a rollback that
// failed leaves the host in doubt wherever the admin goes.
export function movedOn() {
  if (said.kind !== "failed") unsay();
}

// Editing again, the admin has seen how their last apply ended. Errors
// stay: nft's complaints still speak of the text being fixed. Another
// admin's news stays too, or a keystroke could take it away unread.
export function editing() {
  if (said.own && (said.kind === "ok" || said.kind === "rolled-back")) unsay();
}

export function setContext(values) {
  context = { ...context, ...values };
  render();
}

export function busy() {
  return state === "sending" || state === "keeping";
}

export function applying() {
  return state === "sending";
}

function countDown(pending, own, received) {
  const deadline = deadlineOf(pending, received);
  const fresh = !current || current.id !== pending.id;
  current = {
    id: pending.id,
    user: pending.user || (own ? context.user : ""),
    deadline,
    own,
    total: context.windowSeconds ?? Math.max(1, Number(pending.seconds_left) || 0),
  };
  if (deadline <= Date.now()) {
    settle(pending.id, own);
    return;
  }
  if (fresh) {
    note = "";
    nearEndAnnounced = false;
  }
  state = "pending";
  startTicker();
  render();
  if (fresh && !current.user) {
    learnWho(pending.id);
    return;
  }
  if (fresh) tell(bannerText.textContent);
}

// A server that does not name who applied a pending ruleset still names
// who made its history entry.
async function learnWho(id) {
  const { status, data } = await call("GET", `/api/history/${id}`, undefined, { timeout: 3000 });
  if (!current || current.id !== id) return;
  if (status === 200 && typeof data.user === "string") current.user = data.user;
  render();
  tell(bannerText.textContent);
}

export function applyStarted() {
  state = "sending";
  current = null;
  note = "";
  said = SILENCE;
  sendStart = Date.now();
  hunting = false;
  startTicker();
  render();
  // The warning is news worth hearing, not only seeing.
  setTimeout(() => {
    if (state === "sending") tell(bannerText.textContent);
  }, SLOW_MS + 300);
}

// The answer to an apply or a restore this page sent.
export function applyAnswered(status, data, received) {
  if (state !== "sending") {
    // The page already told what became of it; a late answer changes nothing.
    if (status === 200 && !told.has(`${data.id}:rolled_back`) && state === "idle") settle(data.id, true);
    return;
  }
  if (status === 200) {
    countDown(data, true, received);
    return;
  }
  state = "idle";
  stopTicker();
  if (status === 409 && data.pending) {
    watchPending(data.pending, received);
    say(data.error);
  } else if (status !== 401) {
    finish("error", data.error);
  }
}

// Asks the history what became of apply `id` (null: the newest apply that
// is newer than what this page knew, the answer to which never came).
async function settle(id, own) {
  if (state === "settling" && current && current.id === id) return;
  const lostAnswer = id === null;
  const since = newestId;
  if (!lostAnswer) state = "settling";
  startTicker();
  render();
  const started = Date.now();
  while (Date.now() - started < PATIENCE_MS) {
    const entry = await findEntry(id, since);
    if (state === "idle" || (!lostAnswer && (!current || current.id !== id))) return;
    if (lostAnswer && state !== "sending") return;
    if (entry && entry.outcome !== "installed") {
      tellOutcome(entry, own, lostAnswer);
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, POLL_MS));
  }
  finish("failed", `The host has not said what became of ${id === null ? "the apply" : `apply ${id}`}; see the history.`);
}

async function findEntry(id, since) {
  // Short waits: while new connections are cut, a request only hangs.
  if (id !== null) {
    const { status, data } = await call("GET", `/api/history/${id}`, undefined, { timeout: 3000 });
    return status === 200 ? data : null;
  }
  const { status, data } = await call("GET", "/api/history?limit=5", undefined, { timeout: 3000 });
  if (status !== 200 || !Array.isArray(data.entries)) return null;
  return data.entries.find((e) => since === null || e.id > since) || null;
}

function tellOutcome(entry, own, lostAnswer) {
  told.add(`${entry.id}:${entry.outcome}`);
  if (entry.id > (newestId ?? 0)) {
    newestId = entry.id;
    newestOutcome = entry.outcome;
  }
  const name = applyName(entry.id, entry.user);
  let kind = "failed";
  let sentence;
  if (entry.outcome === "rolled_back") {
    kind = "rolled-back";
    sentence =
      `${name} was not kept, so the host put the previous ruleset back.` +
      (lostAnswer ? " Its answer never reached this page: the new ruleset most likely cut this page's connection." : "");
  } else if (entry.outcome === "rollback_failed") {
    sentence = `${name} was not kept, and putting back the previous ruleset failed: ${entry.error || "no reason given"}`;
  } else if (entry.outcome === "confirmed") {
    kind = "ok";
    sentence = `${name} is kept.`;
  } else if (entry.outcome === "refused") {
    sentence = `nft refused ${name.toLowerCase()}; nothing changed.`;
  } else {
    sentence = `${name} ended with the outcome "${entry.outcome}".`;
  }
  current = null;
  finish(kind, sentence, own);
  callbacks.onSettled?.(entry, own);
}

export function watchPending(pending, received) {
  if (state === "sending") return;
  if (pending) {
    if ((state === "pending" || state === "keeping") && current.id === pending.id) return;
    if (told.has(`${pending.id}:confirmed`) || told.has(`${pending.id}:rolled_back`)) return;
    countDown(pending, false, received);
  } else if ((state === "pending" || state === "keeping") && current) {
    // Kept or put back elsewhere, or the window ran out.
    settle(current.id, current.own);
  }
}

export function historyChanged(newest) {
  if (!newest) return;
  const before = newestId;
  const changed = newest.id !== newestId || newest.outcome !== newestOutcome;
  newestId = newest.id;
  newestOutcome = newest.outcome;
  // The first look only learns where the history stands.
  if (before === null || !changed || state !== "idle") return;
  if (told.has(`${newest.id}:${newest.outcome}`)) return;
  if (["confirmed", "rolled_back", "rollback_failed"].includes(newest.outcome)) tellOutcome(newest, false, false);
}

async function confirmOnce(id) {
  // Past the deadline Keep cannot succeed any more; it waits no longer.
  const timeout = Math.max(1000, current.deadline - Date.now() + ROLLBACK_GRACE_MS);
  return call("POST", "/api/confirm", { id }, { timeout });
}

const newConnection = (answer) => answer.status === 409 && answer.data.reason === "new-connection";

async function keep() {
  if (state !== "pending") return;
  const id = current.id;
  state = "keeping";
  keepStart = Date.now();
  note = "";
  render();
  let answer = await confirmOnce(id);
  // A connection from before the apply does not prove the way in still
  // works; the refusal closes it, so the second try goes over a new one.
  if (newConnection(answer) && state === "keeping") answer = await confirmOnce(id);
  if (state !== "keeping" || current.id !== id) return;
  state = "pending";
  if (answer.status === 200) {
    told.add(`${id}:confirmed`);
    current = null;
    finish("ok", `Apply ${id} is kept.`);
    callbacks.onKept?.(id);
  } else if (newConnection(answer)) {
    note =
      "Keep could not get through over a new connection, which the host needs to see that this page can still " +
      `reach it. Try Keep again; unless it gets through by ${clock(current.deadline)}, the previous ruleset comes back.`;
    render();
  } else if (answer.status === 409 || current.deadline <= Date.now()) {
    settle(id, current.own);
  } else if (answer.status !== 401) {
    note = answer.status === 0 ? "Keep did not reach the host; try again." : answer.data.error;
    render();
  }
}

export function stopWatching() {
  stopTicker();
  state = "idle";
  current = null;
  note = "";
  said = SILENCE;
  newestId = null;
  newestOutcome = null;
  hide();
  setTitle("");
}

export function initConfirm(handlers) {
  callbacks = handlers;
  keepButton.addEventListener("click", keep);
  closeButton.addEventListener("click", () => {
    said = SILENCE;
    hide();
    document.getElementById("main").focus();
  });
}
