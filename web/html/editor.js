// SPDX-License-Identifier: GPL-3.0-or-later
// The ruleset view: a plain textarea over a backdrop that repeats its text
// in colour (nft's syntax, and the exact columns nft complained about), a
// line-number gutter, the outline of tables and chains, the list of nft's
// complaints, Apply with its change comment, and what sets the text apart
// from the live ruleset (edits here, or edits to the live file elsewhere).
//
//   initEditor({onApplied})
//   loadRuleset(force, asked)    fill the editor with the live ruleset
//   liveRuleset(data)            a newer GET /api/ruleset answer from a poll
//   setRulesetText(text, top)    the live text, as after a restore; top: scroll
//   showRefusal(data)            mark the lines of a 422 answer
//   isEdited()                   true while the text differs from the live one
//   setWindow(seconds)           the session's window to keep an apply

import { call } from "./api.js";
import { applyAnswered, applyStarted, applying, busy, editing, movedOn, say } from "./confirm.js";
import { ask } from "./dialog.js";
import { diffLines, renderDiff } from "./diff.js";
import { lockoutRisks, outline, readableOutput, tokens } from "./nft.js";
import { tablesRemovedBy } from "./running.js";

const text = document.getElementById("ruleset-text");
const gutterRows = document.getElementById("gutter-rows");
const backdropRows = document.getElementById("backdrop-rows");
const applyButton = document.getElementById("apply");
const revertButton = document.getElementById("revert");
const comment = document.getElementById("apply-comment");
const edited = document.getElementById("edited");
const problemsBox = document.getElementById("problems-box");
const problems = document.getElementById("problems");
const output = document.getElementById("nft-output");
const outputText = document.getElementById("nft-output-text");
const outlineList = document.getElementById("outline");
const outlineEmpty = document.getElementById("outline-empty");
const handEdited = document.getElementById("hand-edited");
const handEditedText = document.getElementById("hand-edited-text");
const handEditedDiff = document.getElementById("hand-edited-diff");

// The live text as last seen, to tell the admin's edits from it.
let liveText = null;
// The live text changed while the admin had edits of their own.
let liveMoved = false;
// The text this editor's Apply sent, until its answer comes back.
let sentText = null;
// Lines nft named, by 1-based line number, while they still mean something.
let marks = new Map();
let markedLineCount = 0;
// The text's lines, as the backdrop and the gutter show them.
let shown = [""];
let outlineTimer = null;
let outlineKey = "";
let callbacks = {};
let readyMarked = false;
let windowSeconds = null;

// ---- the backdrop and the gutter

function append(parent, part) {
  if (!part.kind) {
    parent.append(part.text);
    return;
  }
  const span = document.createElement("span");
  span.className = part.kind;
  span.textContent = part.text;
  parent.append(span);
}

// The line's tokens, with the columns nft named (0-based, end exclusive)
// inside one <mark>.
function rowFor(line, number) {
  const row = document.createElement("div");
  row.className = "b-line";
  const problem = marks.get(number);
  if (!problem) {
    for (const part of tokens(line)) append(row, part);
    return row;
  }
  row.classList.add("marked");
  row.dataset.message = problem.message;
  const start = Math.max(0, problem.col_start - 1);
  const end = Math.max(start + 1, problem.col_end || problem.col_start);
  const hit = document.createElement("mark");
  let at = 0;
  for (const part of tokens(line)) {
    const pieces = [
      [at, Math.min(at + part.text.length, start)],
      [Math.max(at, start), Math.min(at + part.text.length, end)],
      [Math.max(at, end), at + part.text.length],
    ];
    pieces.forEach(([from, to], i) => {
      if (to <= from) return;
      const piece = { kind: part.kind, text: part.text.slice(from - at, to - at) };
      if (i === 1) append(hit, piece);
      else if (i === 0) append(row, piece);
      else {
        if (!hit.parentNode) row.append(hit);
        append(row, piece);
      }
    });
    at += part.text.length;
  }
  // A column past the end of the line still gets a visible mark.
  if (hit.textContent === "") hit.textContent = " ";
  if (!hit.parentNode) row.append(hit);
  return row;
}

// Only the lines in view (and a few around them) are drawn: on a long
// ruleset the browser then lays out a screenful of lines per keystroke, not
// thousands. A drawn line is reused while its text and its mark stay.
const OVERSCAN = 10;
let drawn = new Map();
let numbers = new Map();
let firstDrawn = 0;

function lineHeight() {
  return parseFloat(getComputedStyle(text).lineHeight) || 20;
}

// Puts `rows` in `parent` in order. While the same rows stay in view, only
// those drawn anew go in, so that the browser styles and lays out the line
// typed on rather than every line in view.
function placeRows(parent, rows) {
  const now = parent.children;
  const inPlace =
    now.length === rows.length && rows.every((row, i) => row === now[i] || row.parentNode === null);
  if (!inPlace) {
    parent.replaceChildren(...rows);
    return;
  }
  rows.forEach((row, i) => {
    if (row !== now[i]) now[i].replaceWith(row);
  });
}

function renderView() {
  // Read before anything changes, so that reading them does not make the
  // browser lay out the page halfway through.
  const height = lineHeight();
  const top = text.scrollTop;
  const left = text.scrollLeft;
  const first = Math.max(0, Math.floor(top / height) - OVERSCAN);
  const last = Math.min(shown.length, first + Math.ceil((text.clientHeight || 600) / height) + 2 * OVERSCAN);
  const rows = [];
  const digits = [];
  const nextDrawn = new Map();
  const nextNumbers = new Map();
  for (let i = first; i < last; i++) {
    const number = i + 1;
    const key = `${marks.has(number) ? "!" : ""}${shown[i]}`;
    const old = drawn.get(number);
    const row = old && old.key === key ? old.row : rowFor(shown[i], number);
    nextDrawn.set(number, { key, row });
    rows.push(row);
    let digit = numbers.get(number);
    if (!digit) {
      digit = document.createElement("div");
      digit.textContent = String(number);
    }
    digit.classList.toggle("marked", marks.has(number));
    nextNumbers.set(number, digit);
    digits.push(digit);
  }
  drawn = nextDrawn;
  numbers = nextNumbers;
  firstDrawn = first;
  placeRows(backdropRows, rows);
  placeRows(gutterRows, digits);
  // As wide as the widest number, drawn or not, so that it never jumps.
  gutterRows.style.width = `${String(shown.length).length}ch`;
  syncScroll(height, top, left);
}

// The drawn lines follow the textarea's scrolling (style set through the
// object model, which the page's policy allows, unlike style attributes).
function syncScroll(height = lineHeight(), top = text.scrollTop, left = text.scrollLeft) {
  const y = firstDrawn * height - top;
  backdropRows.style.transform = `translate(${-left}px, ${y}px)`;
  gutterRows.style.transform = `translateY(${y}px)`;
}

function onScroll() {
  const height = lineHeight();
  const firstInView = Math.floor(text.scrollTop / height);
  const lastInView = firstInView + Math.ceil(text.clientHeight / height);
  // Within the drawn lines a scroll only moves them.
  if (firstInView >= firstDrawn && lastInView <= firstDrawn + drawn.size) syncScroll();
  else renderView();
}

function renderText() {
  shown = text.value.split("\n");
  renderView();
}

// ---- the outline

function lineStart(lineNumber) {
  let offset = 0;
  for (let i = 1; i < lineNumber; i++) {
    const next = text.value.indexOf("\n", offset);
    if (next < 0) return text.value.length;
    offset = next + 1;
  }
  return offset;
}

// Selects columns `from`..`to` (1-based, inclusive) of a line and scrolls it
// into the middle of the editor.
function goTo(line, from = 1, to = 0) {
  const start = lineStart(line);
  const lineEnd = text.value.indexOf("\n", start);
  const end = lineEnd < 0 ? text.value.length : lineEnd;
  text.focus();
  text.setSelectionRange(Math.min(end, start + from - 1), Math.min(end, start + Math.max(to, from - 1)));
  text.scrollTop = Math.max(0, (line - 1) * lineHeight() - text.clientHeight / 2);
  renderView();
}

function renderOutline() {
  outlineTimer = null;
  const items = outline(text.value);
  // Drawn again only when it changed, so that a button keeps its focus.
  const key = JSON.stringify(items.map((item) => [item.name, item.line, item.detail]));
  if (key === outlineKey) return;
  outlineKey = key;
  outlineList.replaceChildren(
    ...items.map((item) => {
      const li = document.createElement("li");
      li.className = `o-${item.kind}`;
      const jump = document.createElement("button");
      jump.type = "button";
      jump.className = "link";
      jump.textContent = item.kind === "chain" ? `chain ${item.name}` : item.name;
      jump.addEventListener("click", () => goTo(item.line));
      li.append(jump);
      if (item.detail) {
        const detail = document.createElement("span");
        detail.className = "meta";
        detail.textContent = ` ${item.detail}`;
        li.append(detail);
      }
      return li;
    }),
  );
  outlineEmpty.hidden = items.length !== 0;
}

function scheduleOutline() {
  // The outline reads the whole text; while typing it waits for a pause.
  if (outlineTimer !== null) clearTimeout(outlineTimer);
  outlineTimer = setTimeout(renderOutline, 300);
}

// ---- edits against the live ruleset

export function isEdited() {
  return liveText !== null && text.value !== liveText;
}

function renderEdited() {
  const changed = isEdited();
  if (!changed) liveMoved = false;
  // The text on its way to the host is not "not applied"; the status bar
  // says where it stands until its answer, or its end, is known.
  edited.hidden = !changed || (text.value === sentText && applying());
  edited.textContent = liveMoved
    ? "Edited, not applied; the live ruleset changed meanwhile"
    : "Edited, not applied";
}

function renderHandEdited(data) {
  const found = data.hand_edited;
  if (!found || typeof found.text !== "string") {
    handEdited.hidden = true;
    return;
  }
  handEditedText.textContent =
    `The live ruleset file no longer holds what apply ${found.id} installed: it was changed outside ` +
    "fenceloom. The editor shows the file as it is now; applying replaces it, and the history does not have " +
    "the changes.";
  const ops = diffLines(found.text, typeof data.text === "string" ? data.text : "");
  renderDiff(handEditedDiff, ops);
  handEdited.hidden = false;
}

// ---- nft's complaints

function forgetReport() {
  marks = new Map();
  problems.replaceChildren();
  problemsBox.hidden = true;
  output.hidden = true;
  outputText.textContent = "";
}

function clearReport() {
  forgetReport();
  renderView();
}

export function showRefusal(data) {
  clearReport();
  const lines = Array.isArray(data.lines) ? data.lines : [];
  for (const problem of lines) {
    if (!Number.isInteger(problem.line) || problem.line < 1) continue;
    const item = document.createElement("li");
    const jump = document.createElement("button");
    jump.type = "button";
    jump.className = "link";
    jump.textContent = problem.col_start
      ? `Line ${problem.line}, column ${problem.col_start}${problem.col_end > problem.col_start ? `–${problem.col_end}` : ""}`
      : `Line ${problem.line}`;
    jump.addEventListener("click", () => goTo(problem.line, problem.col_start || 1, problem.col_end || problem.col_start));
    const said = document.createElement("span");
    said.textContent = `: ${problem.message}`;
    item.append(jump, said);
    problems.append(item);
    // nft may name one line twice; the first complaint is the one to fix first.
    if (!marks.has(problem.line)) marks.set(problem.line, problem);
  }
  markedLineCount = shown.length;
  if (typeof data.output === "string" && data.output !== "") {
    outputText.textContent = readableOutput(data.output);
    output.hidden = false;
    // With no line to point at, nft's own words are the only guide.
    output.open = lines.length === 0;
  }
  problemsBox.hidden = problems.childElementCount === 0 && output.hidden;
  renderView();
}

// ---- the text

function renderAll() {
  renderText();
  renderEdited();
  scheduleOutline();
}

export function setRulesetText(value, top = 0) {
  liveText = value;
  liveMoved = false;
  text.value = value;
  text.scrollTop = top;
  forgetReport();
  renderAll();
}

export function liveRuleset(data) {
  if (typeof data.text !== "string") return;
  renderHandEdited(data);
  if (data.text === liveText) return;
  if (!isEdited()) {
    setRulesetText(data.text, text.scrollTop);
    return;
  }
  liveText = data.text;
  liveMoved = true;
  renderEdited();
}

// Fills the editor with the live ruleset unless, without `force`, it holds
// the admin's unsent edits (which a sign-in after an expired session must
// not lose), and returns the answer. `asked` is a GET /api/ruleset already
// asked, or its answer.
export async function loadRuleset(force = false, asked = call("GET", "/api/ruleset")) {
  const answer = await asked;
  const { status, data } = answer;
  if (status !== 200) return answer;
  const live = typeof data.text === "string" ? data.text : "";
  if (force || !isEdited()) setRulesetText(live);
  else liveText = live;
  renderEdited();
  renderHandEdited(data);
  if (!readyMarked) {
    readyMarked = true;
    performance.mark("editor-ready");
  }
  return answer;
}

async function reloadLive() {
  if (
    isEdited() &&
    !(await ask({
      title: "Throw away your edits?",
      text: "The editor holds edits that were not applied. Reloading the live ruleset replaces them.",
      go: "Reload the live ruleset",
      stay: "Keep editing",
    }))
  )
    return;
  const { status, data } = await loadRuleset(true);
  if (status === 200) movedOn();
  else if (status !== 401) say(`Reloading the live ruleset failed. ${data.error}`);
}

// ---- Apply

function refusalSentence(data) {
  if (Array.isArray(data.include_dirs)) return `${data.error} Allowed: ${data.include_dirs.join(", ")}.`;
  const named = Array.isArray(data.lines) && data.lines.length > 0;
  return `${data.error || "nft refused the ruleset."} Nothing was installed.${named ? " The lines it named are marked." : ""}`;
}

async function apply() {
  if (applyButton.disabled || busy()) return;
  const sent = text.value;
  const port = Number(location.port) || 443;
  const risks = lockoutRisks(sent, port);
  if (risks.length > 0) {
    const chains = risks.map((risk) => `${risk.chain} (line ${risk.line})`).join(", ");
    const window = windowSeconds ? ` after ${windowSeconds} s` : "";
    const go = await ask({
      title: "This ruleset may shut you out",
      text:
        `The input chain ${chains} drops new connections by policy, and no rule in it names port ${port} ` +
        `(this page) or port 22 (SSH). If it cuts you off, Keep cannot get through and the host puts the ` +
        `previous ruleset back${window}. Install it anyway?`,
      go: "Install anyway",
      stay: "Back to the editor",
    });
    if (!go) return;
  }
  const removals = await tablesRemovedBy(sent);
  if (removals && removals.removes.length > 0) {
    const names = removals.removes.map((table) => `${table.family} ${table.name}`).join(", ");
    const one = removals.removes.length === 1;
    const them = one ? "it" : "them";
    const go = await ask({
      title: "This apply removes tables someone else added",
      text:
        `The kernel holds ${one ? "the table" : "the tables"} ${names}, which this ruleset does not define, ` +
        `and the ruleset ${removals.flushes ? "flushes the whole ruleset" : `deletes ${them}`}. Applying it ` +
        `removes ${them}, and whatever added ${them} (a container engine, a blocker) loses its rules. ` +
        `Apply anyway?`,
      go: `Apply and remove ${them}`,
      stay: "Back to the editor",
    });
    if (!go) return;
  }
  applyButton.disabled = true;
  clearReport();
  const note = comment.value.trim();
  applyStarted();
  sentText = sent;
  renderEdited();
  performance.mark("apply-sent");
  const answer = await call("POST", "/api/apply", note ? { text: sent, comment: note } : { text: sent });
  const { status, data } = answer;
  performance.measure("apply", "apply-sent");
  applyButton.disabled = false;
  sentText = null;
  // An answer that comes after the page told what became of the apply (it
  // was put back while the answer was held up) does not make the text live.
  if (status === 200 && applying()) {
    liveText = sent;
    comment.value = "";
  } else if (status === 422) {
    showRefusal(data);
    data.error = refusalSentence(data);
  }
  applyAnswered(status, data, answer.received);
  renderEdited();
  callbacks.onApplied?.();
}

export function setWindow(seconds) {
  windowSeconds = seconds;
}

export function initEditor(handlers) {
  callbacks = handlers;
  text.addEventListener("scroll", onScroll);
  text.addEventListener("input", () => {
    shown = text.value.split("\n");
    // Marks follow line numbers; once lines come or go they would point at
    // the wrong lines, so they go (the list of complaints stays).
    if (marks.size > 0 && shown.length !== markedLineCount) marks = new Map();
    renderView();
    renderEdited();
    scheduleOutline();
    editing();
  });
  // A wider or taller editor shows more lines.
  new ResizeObserver(() => renderView()).observe(text);
  text.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      apply();
    }
  });
  comment.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      apply();
    }
  });
  applyButton.addEventListener("click", apply);
  revertButton.addEventListener("click", reloadLive);
  renderAll();
}
