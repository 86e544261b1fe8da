// SPDX-License-Identifier: GPL-3.0-or-later
// The Running view: the kernel's ruleset as the last listing saw it, table
// by table, with the tables the live file does not define marked as added
// by someone else, and a sentence when the kernel changed since the last
// apply or when there is no listing. Also the question Apply asks first:
// which of the kernel's tables would the candidate remove.
//
//   showRunning()             draws the view from GET /api/kernel
//   tablesRemovedBy(text) -> Promise<{flushes, removes}|null>  null when the server cannot say

import { call } from "./api.js";

const message = document.getElementById("running-message");
const changed = document.getElementById("running-changed");
const taken = document.getElementById("running-taken");
const list = document.getElementById("running-tables");

function element(tag, className, content) {
  const made = document.createElement(tag);
  if (className) made.className = className;
  if (content !== undefined) made.textContent = content;
  return made;
}

function chainSummary(chain) {
  const parts = [];
  if (chain.hook) {
    parts.push(`${chain.type} hook ${chain.hook} priority ${chain.priority}`);
    if (chain.policy) parts.push(`policy ${chain.policy}`);
  }
  parts.push(chain.rule_count === 1 ? "1 rule" : `${chain.rule_count} rules`);
  return `chain ${chain.name} (${parts.join(", ")})`;
}

function tableSection(table) {
  const section = element("section", "kernel-table");
  const heading = element("h2", "", `table ${table.family} ${table.name}`);
  if (!table.defined_by_live) {
    section.classList.add("foreign");
    heading.append(" ", element("span", "badge", "added by someone else"));
  }
  section.append(heading);
  for (const set of table.sets) section.append(element("p", "kernel-set", `set ${set.name} (${set.type})`));
  for (const chain of table.chains) {
    section.append(element("p", "kernel-chain", chainSummary(chain)));
    if (chain.rules.length > 0) {
      const rules = element("ol", "kernel-rules");
      for (const rule of chain.rules) rules.append(element("li", "", rule));
      section.append(rules);
    }
  }
  return section;
}

export async function showRunning() {
  const { status, data } = await call("GET", "/api/kernel");
  if (status !== 200) {
    message.textContent = data.error || "The kernel's ruleset cannot be shown.";
    return;
  }
  const ok = data.listing === "ok";
  message.textContent = ok ? "" : data.listing;
  taken.textContent = ok ? `As listed at ${data.taken.replace("T", " ").replace("Z", " UTC")}.` : "";
  changed.hidden = data.changed !== true;
  changed.textContent = "The kernel's ruleset has changed since the last apply: someone or something else changed it.";
  const foreign = data.tables.filter((table) => !table.defined_by_live).length;
  list.replaceChildren(...data.tables.map(tableSection));
  list.setAttribute("aria-label", `${data.tables.length} tables, ${foreign} added by someone else`);
}

export async function tablesRemovedBy(text) {
  const { status, data } = await call("POST", "/api/kernel/removals", { text });
  if (status !== 200 || data.listing !== "ok" || !Array.isArray(data.removes)) return null;
  return data;
}

document.getElementById("running-refresh").addEventListener("click", () => showRunning());
