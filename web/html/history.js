// SPDX-License-Identifier: GPL-3.0-or-later
// The history view: every apply, newest first, with the one live now
// marked, and one entry opened with its comment, what nft said if it
// refused it, its line diff against the ruleset it replaced (the one live
// when it was applied), and Restore for anything nft accepted.
//
//   initHistory({onRestoring(), onRestored(id, text, status, data, received)})
//   showHistory(older) fill the list (older: add the next page to it)
//   showEntry(id)      open one entry

import { call } from "./api.js";
import { diffLines, renderDiff } from "./diff.js";
import { readableOutput } from "./nft.js";

const rows = document.getElementById("history-rows");
const table = document.getElementById("history-table");
const empty = document.getElementById("history-empty");
const moreButton = document.getElementById("history-more");
const listMessage = document.getElementById("history-message");
const title = document.getElementById("entry-title");
const meta = document.getElementById("entry-meta");
const entryComment = document.getElementById("entry-comment");
const entryError = document.getElementById("entry-error");
const entryOutput = document.getElementById("entry-output");
const entryOutputText = document.getElementById("entry-output-text");
const entryMessage = document.getElementById("entry-message");
const restoreActions = document.getElementById("restore-actions");
const restoreButton = document.getElementById("restore");
const diffTitle = document.getElementById("diff-title");
const diffSummary = document.getElementById("diff-summary");
const diffBox = document.getElementById("diff");
const fullText = document.getElementById("entry-text");
const fullDetails = document.getElementById("entry-full");

const OUTCOMES = {
  installed: "installed, waiting to be kept",
  refused: "refused by nft",
  confirmed: "kept",
  rolled_back: "not kept: put back",
  rollback_failed: "putting back failed",
  baseline: "found before the first apply",
};
// Outcomes after which the ruleset was (or still is) the live one.
const STAYED_LIVE = new Set(["installed", "confirmed", "baseline"]);

let callbacks = {};
let openId = null;

const entryName = (entry) => (entry.baseline ? "The ruleset found before the first apply" : `Apply ${entry.id}`);

function timeElement(iso) {
  const time = document.createElement("time");
  time.dateTime = iso;
  time.title = iso;
  const when = new Date(iso);
  time.textContent = Number.isNaN(when.getTime()) ? iso : when.toLocaleString();
  return time;
}

function badge(className, sentence) {
  const span = document.createElement("span");
  span.className = className;
  span.textContent = sentence;
  return span;
}

function outcomeElements(entry) {
  const out = [badge(`outcome o-${entry.outcome}`, OUTCOMES[entry.outcome] || entry.outcome)];
  if (entry.live) out.push(" ", badge("outcome o-live", "live now"));
  if (entry.restored_from !== undefined && entry.restored_from !== null) out.push(` restores apply ${entry.restored_from}`);
  return out;
}

function account(entry) {
  return entry.token_label ? `${entry.user} (token ${entry.token_label})` : entry.user || "";
}

function cell(...content) {
  const td = document.createElement("td");
  td.append(...content);
  return td;
}

// A server without the `live` field: the newest entry that stayed live.
function markLive(entries) {
  if (entries.some((e) => e.live !== undefined)) return;
  const live = entries.find((e) => STAYED_LIVE.has(e.outcome));
  if (live) live.live = true;
}

function rowFor(entry) {
  const row = document.createElement("tr");
  row.dataset.id = String(entry.id);
  if (entry.live) row.className = "live";
  const open = document.createElement("a");
  open.href = `#history/${entry.id}`;
  open.textContent = "Open";
  open.setAttribute("aria-label", `Open ${entryName(entry).toLowerCase()}`);
  row.append(
    cell(entry.baseline ? "–" : String(entry.id)),
    cell(timeElement(entry.time)),
    cell(account(entry)),
    cell(...outcomeElements(entry)),
    cell(typeof entry.comment === "string" ? entry.comment : ""),
    cell(open),
  );
  return row;
}

// The newest page of the history, or with `older` the page after the
// entries already shown.
export async function showHistory(older = false) {
  listMessage.textContent = "";
  const oldest = older ? rows.lastElementChild?.dataset.id : undefined;
  const { status, data } = await call("GET", oldest ? `/api/history?before=${oldest}` : "/api/history");
  if (status !== 200) {
    if (status !== 401) listMessage.textContent = data.error;
    return;
  }
  const entries = Array.isArray(data.entries) ? data.entries : [];
  if (!older) markLive(entries);
  const fresh = entries.map(rowFor);
  if (older) rows.append(...fresh);
  else rows.replaceChildren(...fresh);
  moreButton.hidden = data.more !== true;
  table.hidden = rows.childElementCount === 0;
  empty.hidden = rows.childElementCount !== 0;
}

async function entryText(id) {
  const { status, data } = await call("GET", `/api/history/${id}`);
  return status === 200 ? data : null;
}

// The entry `entry` replaced: named by the server, or on one that does not
// name it, the newest older entry that stayed live.
async function replacedEntry(entry) {
  if (entry.replaced !== undefined) return entry.replaced === null ? null : entryText(entry.replaced);
  const { status, data } = await call("GET", "/api/history");
  if (status !== 200 || !Array.isArray(data.entries)) return null;
  const older = data.entries.filter((e) => e.id < entry.id && STAYED_LIVE.has(e.outcome));
  return older.length === 0 ? null : entryText(older[0].id);
}

export async function showEntry(id) {
  openId = id;
  title.textContent = `Apply ${id}`;
  for (const element of [meta, entryError, entryMessage, diffTitle, diffSummary, fullText, entryOutputText]) {
    element.textContent = "";
  }
  entryComment.hidden = true;
  entryOutput.hidden = true;
  diffBox.replaceChildren();
  diffBox.hidden = false;
  restoreButton.disabled = true;
  const { status, data } = await call("GET", `/api/history/${id}`);
  if (openId !== id) return;
  if (status !== 200) {
    if (status !== 401) entryMessage.textContent = data.error;
    return;
  }
  title.textContent = entryName(data);
  const by = account(data) ? ` by ${account(data)}` : "";
  meta.replaceChildren(timeElement(data.time), `${by}, `, ...outcomeElements(data));
  if (typeof data.comment === "string" && data.comment !== "") {
    entryComment.textContent = data.comment;
    entryComment.hidden = false;
  }
  if (typeof data.output === "string" && data.output !== "") {
    entryOutputText.textContent = readableOutput(data.output);
    entryOutput.hidden = false;
  } else if (data.error) {
    entryError.textContent = readableOutput(data.error);
  }
  fullText.textContent = data.text;
  // A ruleset nft refused was never live; there is nothing to go back to.
  restoreActions.hidden = data.outcome === "refused";
  restoreButton.disabled = false;

  const before = await replacedEntry(data);
  if (openId !== id) return;
  if (!before) {
    // Nothing to compare with: the text itself is what there is to read.
    diffTitle.textContent = "Text";
    diffSummary.textContent = data.baseline
      ? "This is the ruleset the host had before the first apply through fenceloom."
      : "The ruleset it replaced is no longer in the history.";
    diffBox.hidden = true;
    fullDetails.open = true;
    return;
  }
  fullDetails.open = false;
  const ops = diffLines(before.text, data.text);
  const added = ops.filter((op) => op.kind === "add").length;
  const removed = ops.filter((op) => op.kind === "del").length;
  const beforeName = before.baseline ? "the ruleset found before the first apply" : `apply ${before.id}`;
  diffTitle.textContent = `Changes from ${beforeName}, which it replaced`;
  diffSummary.textContent =
    added + removed === 0
      ? `Same text as ${beforeName}.`
      : `${added} line${added === 1 ? "" : "s"} added, ${removed} line${removed === 1 ? "" : "s"} removed.`;
  renderDiff(diffBox, ops);
}

async function restore() {
  if (openId === null) return;
  const id = openId;
  restoreButton.disabled = true;
  entryMessage.textContent = "";
  callbacks.onRestoring?.();
  const { status, data, received } = await call("POST", `/api/history/${id}/restore`, {});
  restoreButton.disabled = false;
  callbacks.onRestored?.(id, fullText.textContent, status, data, received);
}

export function initHistory(handlers) {
  callbacks = handlers;
  restoreButton.addEventListener("click", restore);
  document.getElementById("history-refresh").addEventListener("click", () => showHistory());
  moreButton.addEventListener("click", () => showHistory(true));
}
