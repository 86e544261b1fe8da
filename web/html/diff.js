// SPDX-License-Identifier: GPL-3.0-or-later
// Line diff of two texts (Myers' greedy algorithm on the lines between the
// common head and tail), and its display with long unchanged runs folded.
//
//   diffLines(before, after) -> [{kind: "same" | "add" | "del", text}]
//   renderDiff(container, ops, context)   context: unchanged lines kept around a change

// Past this many differing lines the edit graph costs more than it tells:
// the middle is shown as all removed, then all added.
const MAX_EDITS = 2000;

export function splitLines(text) {
  if (text === "") return [];
  const lines = text.split("\n");
  // A final line feed ends the last line; it does not start another.
  if (lines.length > 1 && lines[lines.length - 1] === "") lines.pop();
  return lines;
}

// The shortest edit script from a to b as "same"/"add"/"del" operations,
// or null when it needs more than `limit` insertions and deletions.
function myers(a, b, limit) {
  const n = a.length;
  const m = b.length;
  const max = Math.min(n + m, limit);
  const offset = max + 1;
  const v = new Int32Array(2 * max + 3);
  const trace = [];
  for (let d = 0; d <= max; d++) {
    // Only diagonals -d..d are reachable after d edits, so that slice is
    // all the backtrack needs.
    trace.push(v.slice(offset - d - 1, offset + d + 2));
    for (let k = -d; k <= d; k += 2) {
      let x;
      if (k === -d || (k !== d && v[offset + k - 1] < v[offset + k + 1])) x = v[offset + k + 1];
      else x = v[offset + k - 1] + 1;
      let y = x - k;
      while (x < n && y < m && a[x] === b[y]) {
        x++;
        y++;
      }
      v[offset + k] = x;
      if (x >= n && y >= m) return backtrack(a, b, trace, d);
    }
  }
  return null;
}

function backtrack(a, b, trace, depth) {
  const ops = [];
  let x = a.length;
  let y = b.length;
  const snakeBack = (toX, toY) => {
    while (x > toX && y > toY) {
      x--;
      y--;
      ops.push({ kind: "same", text: a[x] });
    }
  };
  for (let d = depth; d > 0; d--) {
    // trace[d] holds diagonals -d-1..d+1 as they stood before step d.
    const before = trace[d];
    const at = (k) => before[k + d + 1];
    const k = x - y;
    const down = k === -d || (k !== d && at(k - 1) < at(k + 1));
    const prevK = down ? k + 1 : k - 1;
    const prevX = at(prevK);
    snakeBack(prevX, prevX - prevK);
    if (down) ops.push({ kind: "add", text: b[--y] });
    else ops.push({ kind: "del", text: a[--x] });
  }
  snakeBack(0, 0);
  return ops.reverse();
}

export function diffLines(beforeText, afterText) {
  const a = splitLines(beforeText);
  const b = splitLines(afterText);
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const midA = a.slice(head, a.length - tail);
  const midB = b.slice(head, b.length - tail);
  const middle = myers(midA, midB, MAX_EDITS) || [
    ...midA.map((text) => ({ kind: "del", text })),
    ...midB.map((text) => ({ kind: "add", text })),
  ];
  return [
    ...a.slice(0, head).map((text) => ({ kind: "same", text })),
    ...middle,
    ...a.slice(a.length - tail).map((text) => ({ kind: "same", text })),
  ];
}

const MARKS = { same: " ", add: "+", del: "-" };
const NAMES = { add: "added", del: "removed" };

function lineElement(op, oldNo, newNo) {
  const row = document.createElement("div");
  row.className = `d-line d-${op.kind}`;
  const numbers = document.createElement("span");
  numbers.className = "d-no";
  numbers.setAttribute("aria-hidden", "true");
  numbers.textContent = `${oldNo ?? ""}\t${newNo ?? ""}`;
  const mark = document.createElement("span");
  mark.className = "d-mark";
  mark.textContent = MARKS[op.kind];
  if (NAMES[op.kind]) {
    // Colour alone does not reach a screen reader.
    const said = document.createElement("span");
    said.className = "visually-hidden";
    said.textContent = `${NAMES[op.kind]}: `;
    mark.append(said);
  }
  const text = document.createElement("span");
  text.className = "d-text";
  text.textContent = op.text;
  row.append(numbers, mark, text);
  return row;
}

// Shows the operations with `context` unchanged lines around each change;
// longer unchanged runs fold into one line that says how many it hides.
export function renderDiff(container, ops, context = 3) {
  container.replaceChildren();
  const changed = ops.map((op) => op.kind !== "same");
  const near = new Array(ops.length).fill(false);
  changed.forEach((c, i) => {
    if (!c) return;
    for (let j = Math.max(0, i - context); j <= Math.min(ops.length - 1, i + context); j++) near[j] = true;
  });
  let oldNo = 0;
  let newNo = 0;
  let hidden = 0;
  const flush = () => {
    if (hidden === 0) return;
    const fold = document.createElement("div");
    fold.className = "d-fold";
    fold.textContent = `… ${hidden} unchanged line${hidden === 1 ? "" : "s"} …`;
    container.append(fold);
    hidden = 0;
  };
  ops.forEach((op, i) => {
    if (op.kind !== "add") oldNo++;
    if (op.kind !== "del") newNo++;
    if (!near[i]) {
      hidden++;
      return;
    }
    flush();
    container.append(lineElement(op, op.kind === "add" ? null : oldNo, op.kind === "del" ? null : newNo));
  });
  flush();
}
