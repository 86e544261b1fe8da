// The ruleset view: a plain textarea with a line-number gutter and a
// backdrop behind it that marks the lines nft complained about, the Apply
// and Reload buttons, and what nft said.
//
//   initEditor({onInstalled, onPending})
//   loadRuleset(force, answer)  fill the editor with the live ruleset
//   setRulesetText(text) replace what is in the editor
//   showRefusal(data)    mark the lines of a 422 answer
//   say(sentence)        a plain message under the editor

import { call } from "./api.js";

const text = document.getElementById("ruleset-text");
const gutter = document.getElementById("gutter");
const backdrop = document.getElementById("backdrop");
const applyButton = document.getElementById("apply");
const revertButton = document.getElementById("revert");
const message = document.getElementById("ruleset-message");
const problems = document.getElementById("problems");
const output = document.getElementById("nft-output");
const outputText = document.getElementById("nft-output-text");

// The live text as last loaded, to tell the user's edits from it.
let liveText = null;
// Lines nft named, by 1-based line number, while they still mean something.
let marks = new Map();
let markedLineCount = 0;
let callbacks = {};
let readyMarked = false;

function lineCount(value) {
  return value.split("\n").length;
}

function renderGutter() {
  const wanted = lineCount(text.value);
  while (gutter.childElementCount < wanted) {
    const number = document.createElement("div");
    number.textContent = String(gutter.childElementCount + 1);
    gutter.append(number);
  }
  while (gutter.childElementCount > wanted) gutter.lastElementChild.remove();
  for (const number of gutter.querySelectorAll(".marked")) number.classList.remove("marked");
  for (const line of marks.keys()) gutter.children[line - 1]?.classList.add("marked");
}

// The backdrop repeats the text in transparent ink so that a highlighted
// column range lands exactly under the characters it names.
function renderBackdrop() {
  backdrop.replaceChildren();
  if (marks.size === 0) return;
  const lines = text.value.split("\n");
  const fragment = document.createDocumentFragment();
  lines.forEach((line, i) => {
    const row = document.createElement("div");
    row.className = "b-line";
    const problem = marks.get(i + 1);
    if (!problem) {
      row.textContent = line;
    } else {
      row.classList.add("marked");
      row.dataset.message = problem.message;
      const start = Math.max(0, problem.col_start - 1);
      const end = Math.max(start + 1, problem.col_end || problem.col_start);
      const hit = document.createElement("mark");
      hit.textContent = line.slice(start, end) || " ";
      row.append(line.slice(0, start), hit, line.slice(end));
    }
    fragment.append(row);
  });
  backdrop.append(fragment);
  syncScroll();
}

function syncScroll() {
  gutter.scrollTop = text.scrollTop;
  backdrop.scrollTop = text.scrollTop;
  backdrop.scrollLeft = text.scrollLeft;
}

function clearReport() {
  marks = new Map();
  message.textContent = "";
  message.className = "";
  problems.replaceChildren();
  output.hidden = true;
  outputText.textContent = "";
  renderGutter();
  renderBackdrop();
}

export function say(sentence, kind = "error") {
  message.textContent = sentence;
  message.className = kind;
}

function lineStart(lineNumber) {
  let offset = 0;
  for (let i = 1; i < lineNumber; i++) {
    const next = text.value.indexOf("\n", offset);
    if (next < 0) return text.value.length;
    offset = next + 1;
  }
  return offset;
}

// Puts the caret on the named columns and scrolls the line into the middle.
function goToProblem(line, problem) {
  const start = lineStart(line);
  const lineEnd = text.value.indexOf("\n", start);
  const end = lineEnd < 0 ? text.value.length : lineEnd;
  const from = Math.min(end, start + Math.max(0, problem.col_start - 1));
  const to = Math.min(end, start + Math.max(problem.col_end || problem.col_start, problem.col_start));
  text.focus();
  text.setSelectionRange(from, to);
  const lineHeight = gutter.firstElementChild ? gutter.firstElementChild.offsetHeight : 20;
  text.scrollTop = Math.max(0, (line - 1) * lineHeight - text.clientHeight / 2);
  syncScroll();
}

export function showRefusal(data) {
  clearReport();
  say(data.error || "nft refused the ruleset.");
  const lines = Array.isArray(data.lines) ? data.lines : [];
  for (const problem of lines) {
    if (!Number.isInteger(problem.line) || problem.line < 1) continue;
    const item = document.createElement("li");
    const jump = document.createElement("button");
    jump.type = "button";
    jump.className = "link";
    const where = problem.col_start
      ? `Line ${problem.line}, column ${problem.col_start}${problem.col_end > problem.col_start ? `–${problem.col_end}` : ""}`
      : `Line ${problem.line}`;
    jump.textContent = where;
    jump.addEventListener("click", () => goToProblem(problem.line, problem));
    const said = document.createElement("span");
    said.textContent = `: ${problem.message}`;
    item.append(jump, said);
    problems.append(item);
    // nft may name one line twice; the first complaint is the one to fix first.
    if (!marks.has(problem.line)) marks.set(problem.line, problem);
  }
  markedLineCount = lineCount(text.value);
  if (typeof data.output === "string" && data.output !== "") {
    outputText.textContent = data.output;
    output.hidden = false;
    // With no line to point at, nft's own words are the only guide.
    output.open = lines.length === 0;
  }
  renderGutter();
  renderBackdrop();
}

export function setRulesetText(value) {
  text.value = value;
  liveText = value;
  clearReport();
  text.scrollTop = 0;
  syncScroll();
}

function isEdited() {
  return liveText !== null && text.value !== liveText;
}

// Returns true when the editor holds the live ruleset (or kept the user's
// unsent edits, which a sign-in after an expired session must not lose).
// `answer` is a GET /api/ruleset already under way, if there is one.
export async function loadRuleset(force = false, answer = call("GET", "/api/ruleset")) {
  const { status, data } = await answer;
  if (status !== 200) {
    if (status !== 401) say(data.error);
    return false;
  }
  if (force || !isEdited()) setRulesetText(typeof data.text === "string" ? data.text : "");
  if (!readyMarked) {
    readyMarked = true;
    performance.mark("editor-ready");
  }
  callbacks.onPending?.(data.pending || null);
  return true;
}

async function apply() {
  if (applyButton.disabled) return;
  applyButton.disabled = true;
  const sent = text.value;
  say("Checking and installing…", "info");
  performance.mark("apply-sent");
  const { status, data } = await call("POST", "/api/apply", { text: sent });
  performance.measure("apply", "apply-sent");
  applyButton.disabled = false;
  if (status === 200) {
    liveText = sent;
    clearReport();
    say("Installed. Keep it before the time runs out, or the previous ruleset is put back.", "ok");
    callbacks.onInstalled?.(data);
  } else if (status === 422) {
    showRefusal(data);
  } else if (status === 409) {
    say(data.error);
    if (data.pending) callbacks.onPending?.(data.pending);
  } else if (status !== 401) {
    say(data.error);
  }
}

export function initEditor(handlers) {
  callbacks = handlers;
  text.addEventListener("scroll", syncScroll);
  text.addEventListener("input", () => {
    // Marks follow line numbers; once lines come or go they would point at
    // the wrong lines, so they go (the list of messages stays).
    if (marks.size > 0 && lineCount(text.value) !== markedLineCount) {
      marks = new Map();
      renderBackdrop();
    }
    renderGutter();
    if (marks.size > 0) renderBackdrop();
  });
  text.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      apply();
    }
  });
  applyButton.addEventListener("click", apply);
  revertButton.addEventListener("click", () => loadRuleset(true));
  renderGutter();
}
