// The page's story: find out whether this browser is signed in, show the
// sign-in form or the ruleset, and move between views as the address's
// fragment says (#ruleset, #history, #history/12), so that Back works and a
// reload stays where it was.

import { call, onSessionLost, setSession } from "./api.js";
import { initConfirm, stopWatching, watchPending } from "./confirm.js";
import { initEditor, loadRuleset, say, setRulesetText, showRefusal } from "./editor.js";
import { initHistory, showEntry, showHistory } from "./history.js";
import { initSignIn, showSignIn } from "./signin.js";

const views = {
  signin: document.getElementById("view-signin"),
  ruleset: document.getElementById("view-ruleset"),
  history: document.getElementById("view-history"),
  entry: document.getElementById("view-entry"),
};
const nav = document.getElementById("nav");
const account = document.getElementById("account");
const who = document.getElementById("who");
const loading = document.getElementById("loading");

let signedIn = false;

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
  const fragment = location.hash.replace(/^#/, "");
  const entry = /^history\/(\d+)$/.exec(fragment);
  if (entry) {
    showView("entry");
    document.getElementById("entry-title").focus();
    showEntry(Number(entry[1]));
  } else if (fragment === "history") {
    showView("history");
    showHistory();
  } else {
    showView("ruleset");
  }
}

function enter(session, ruleset) {
  signedIn = true;
  setSession(session.csrf);
  who.textContent = session.user;
  nav.hidden = false;
  account.hidden = false;
  route();
  if (!views.ruleset.hidden) document.getElementById("ruleset-text").focus();
  loadRuleset(false, ruleset);
}

function leave(sentence, kind) {
  signedIn = false;
  setSession("");
  stopWatching();
  nav.hidden = true;
  account.hidden = true;
  showView("signin");
  showSignIn(sentence, kind);
}

async function signOut() {
  await call("DELETE", "/api/session");
  leave("You have signed out.", "info");
}

async function start() {
  onSessionLost((sentence) => {
    if (signedIn) leave(sentence);
  });
  initSignIn({ onSignedIn: enter });
  initConfirm({
    onSettled: (liveText) => {
      if (typeof liveText === "string") setRulesetText(liveText);
      if (!views.history.hidden) showHistory();
    },
    onKept: () => {
      if (!views.history.hidden) showHistory();
    },
  });
  initEditor({ onInstalled: watchPending, onPending: watchPending });
  initHistory({
    onPending: watchPending,
    onRestored: (id, text, status, data) => {
      location.hash = "#ruleset";
      setRulesetText(text);
      // The Restore button has just gone from view; the focus follows the text.
      document.getElementById("ruleset-text").focus();
      if (status === 200) {
        say(`#${id} restored. Keep it before the time runs out, or the previous ruleset is put back.`, "ok");
        watchPending(data);
      } else {
        showRefusal(data);
      }
    },
  });
  document.getElementById("sign-out").addEventListener("click", signOut);
  window.addEventListener("hashchange", route);

  // Both at once: on a reload the editor is filled one round trip sooner.
  // Signed out, the ruleset's 401 changes nothing.
  const ruleset = call("GET", "/api/ruleset");
  const { status, data } = await call("GET", "/api/session");
  if (status === 200) enter(data, ruleset);
  else leave(status === 401 ? "" : data.error);
}

start();
