// The history view: every apply, newest first, and one entry opened with its
// text, its line diff against the entry before it, and Restore.
//
//   initHistory({onRestored})
//   showHistory()      fill the list
//   showEntry(id)      open one entry

import { call } from "./api.js";
import { diffLines, renderDiff } from "./diff.js";

const rows = document.getElementById("history-rows");
const table = document.getElementById("history-table");
const empty = document.getElementById("history-empty");
const listMessage = document.getElementById("history-message");
const title = document.getElementById("entry-title");
const meta = document.getElementById("entry-meta");
const entryError = document.getElementById("entry-error");
const entryMessage = document.getElementById("entry-message");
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
};

let callbacks = {};
let openId = null;

function timeElement(iso) {
  const time = document.createElement("time");
  time.dateTime = iso;
  time.title = iso;
  const when = new Date(iso);
  time.textContent = Number.isNaN(when.getTime()) ? iso : when.toLocaleString();
  return time;
}

function outcomeElement(entry) {
  const outcome = document.createElement("span");
  outcome.className = `outcome o-${entry.outcome}`;
  outcome.textContent = OUTCOMES[entry.outcome] || entry.outcome;
  return outcome;
}

function cell(...content) {
  const td = document.createElement("td");
  td.append(...content);
  return td;
}

export async function showHistory() {
  listMessage.textContent = "";
  const { status, data } = await call("GET", "/api/history");
  if (status !== 200) {
    if (status !== 401) listMessage.textContent = data.error;
    return;
  }
  const entries = Array.isArray(data.entries) ? data.entries : [];
  rows.replaceChildren(
    ...entries.map((entry) => {
      const row = document.createElement("tr");
      const open = document.createElement("a");
      open.href = `#history/${entry.id}`;
      open.textContent = "Open";
      open.setAttribute("aria-label", `Open #${entry.id}`);
      const restored = entry.restored_from !== undefined ? ` (restores #${entry.restored_from})` : "";
      row.append(
        cell(`#${entry.id}`),
        cell(timeElement(entry.time)),
        cell(entry.user),
        cell(outcomeElement(entry), restored),
        cell(open),
      );
      return row;
    }),
  );
  table.hidden = entries.length === 0;
  empty.hidden = entries.length !== 0;
}

// The entry that came before `id` in the history, if there is one.
async function previousEntry(id) {
  const { status, data } = await call("GET", "/api/history");
  if (status !== 200 || !Array.isArray(data.entries)) return null;
  const older = data.entries.filter((e) => e.id < id).sort((a, b) => b.id - a.id);
  if (older.length === 0) return null;
  const detail = await call("GET", `/api/history/${older[0].id}`);
  return detail.status === 200 ? detail.data : null;
}

export async function showEntry(id) {
  openId = id;
  title.textContent = `Apply #${id}`;
  meta.textContent = "";
  entryError.textContent = "";
  entryMessage.textContent = "";
  diffTitle.textContent = "";
  diffSummary.textContent = "";
  diffBox.replaceChildren();
  fullText.textContent = "";
  restoreButton.disabled = true;
  const { status, data } = await call("GET", `/api/history/${id}`);
  if (openId !== id) return;
  if (status !== 200) {
    if (status !== 401) entryMessage.textContent = data.error;
    return;
  }
  const who = document.createTextNode(` by ${data.user}, `);
  const restored = data.restored_from !== undefined ? `, restoring #${data.restored_from}` : "";
  meta.replaceChildren(timeElement(data.time), who, outcomeElement(data), restored);
  entryError.textContent = data.error ? `Error: ${data.error}` : "";
  fullText.textContent = data.text;
  restoreButton.disabled = false;
  const before = await previousEntry(id);
  if (openId !== id) return;
  if (!before) {
    diffTitle.textContent = "Text";
    diffSummary.textContent = "This is the first entry; there is nothing before it to compare with.";
    renderDiff(diffBox, diffLines("", data.text), 0);
    fullDetails.open = false;
    return;
  }
  const ops = diffLines(before.text, data.text);
  const added = ops.filter((op) => op.kind === "add").length;
  const removed = ops.filter((op) => op.kind === "del").length;
  diffTitle.textContent = `Changes from #${before.id}`;
  diffSummary.textContent =
    added + removed === 0
      ? `Same text as #${before.id}.`
      : `${added} line${added === 1 ? "" : "s"} added, ${removed} line${removed === 1 ? "" : "s"} removed.`;
  renderDiff(diffBox, ops);
}

async function restore() {
  if (openId === null) return;
  const id = openId;
  restoreButton.disabled = true;
  entryMessage.textContent = "";
  const { status, data } = await call("POST", `/api/history/${id}/restore`, {});
  restoreButton.disabled = false;
  if (status === 200 || status === 422) {
    callbacks.onRestored?.(id, fullText.textContent, status, data);
  } else if (status === 409) {
    entryMessage.textContent = data.error;
    if (data.pending) callbacks.onPending?.(data.pending);
  } else if (status !== 401) {
    entryMessage.textContent = data.error;
  }
}

export function initHistory(handlers) {
  callbacks = handlers;
  restoreButton.addEventListener("click", restore);
  document.getElementById("history-refresh").addEventListener("click", showHistory);
}
