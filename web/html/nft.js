// SPDX-License-Identifier: GPL-3.0-or-later
// What the page knows of nft's language: enough to colour a line, list the
// tables and chains, guess whether a ruleset shuts out new connections, and
// make nft's output name lines instead of a file the admin never sees.
//
//   tokens(line)                 -> [{text, kind}]  kind: "" or a colour class
//   outline(text)                -> [{kind: "table" | "chain", name, line, detail}]
//   lockoutRisks(text, webPort)  -> [{chain, line}] input chains that drop by
//                                   policy and name neither webPort nor 22
//   readableOutput(output)       nft's output with "file:L:C-E:" as "line L:"

const KEYWORDS = new Set([
  "table", "chain", "set", "map", "flowtable", "define", "include", "flush", "ruleset", "add", "create",
  "delete", "insert", "replace", "destroy", "type", "hook", "priority", "policy", "device", "devices",
  "elements", "flags", "timeout", "size", "comment", "counter", "log", "prefix", "level", "limit", "rate",
  "burst", "quota", "ct", "state", "meta", "mark", "iif", "oif", "iifname", "oifname", "iiftype", "l4proto",
  "nfproto", "ip", "ip6", "inet", "arp", "bridge", "netdev", "tcp", "udp", "sctp", "icmp", "icmpv6", "th",
  "dport", "sport", "saddr", "daddr", "protocol", "nexthdr", "established", "related", "new", "invalid",
  "untracked", "filter", "nat", "route", "input", "output", "forward", "prerouting", "postrouting", "ingress",
  "egress", "masquerade", "snat", "dnat", "redirect", "to", "vmap", "interval", "constant", "dynamic",
  "typeof", "update", "fib", "pkttype", "vlan", "ether", "notrack", "sets", "and", "or", "not",
  "syn", "ack", "rst", "fin", "with",
]);
const VERDICTS = new Set(["accept", "drop", "reject", "jump", "goto", "return", "continue", "queue"]);

// One token at a time from the left; the groups are tried in this order.
const TOKEN =
  /(#.*)|("(?:[^"\\]|\\.)*"?)|([$@][A-Za-z_][\w./-]*)|([A-Za-z_][\w-]*)|(0x[0-9a-fA-F]+|\d[\d.:/]*)|(\s+|[^\s#"$@A-Za-z_0-9]+|.)/y;

export function tokens(line) {
  const out = [];
  TOKEN.lastIndex = 0;
  let match;
  while (TOKEN.lastIndex < line.length && (match = TOKEN.exec(line)) !== null) {
    const [text, comment, string, variable, word, number] = match;
    let kind = "";
    if (comment !== undefined) kind = "t-comment";
    else if (string !== undefined) kind = "t-string";
    else if (variable !== undefined) kind = "t-var";
    else if (word !== undefined) kind = VERDICTS.has(word) ? "t-verdict" : KEYWORDS.has(word) ? "t-key" : "";
    else if (number !== undefined) kind = "t-num";
    // Neighbours of one kind merge, so that a line is a few spans, not one per space.
    const last = out[out.length - 1];
    if (last && last.kind === kind) last.text += text;
    else out.push({ text, kind });
  }
  return out;
}

// The line without its comment and with strings emptied, for counting braces
// and reading words.
function code(line) {
  return line.replace(/"(?:[^"\\]|\\.)*"?|#.*/g, (m) => (m.startsWith("#") ? "" : '""'));
}

const FAMILY = "(?:(ip|ip6|inet|arp|bridge|netdev)\\s+)";
const TABLE = new RegExp(`^\\s*(?:(?:add|create)\\s+)?table\\s+${FAMILY}?([\\w.-]+)`);
const CHAIN_IN_TABLE = /^\s*chain\s+([\w.-]+)\s*\{/;
const CHAIN_COMMAND = new RegExp(`^\\s*(?:add|create)\\s+chain\\s+${FAMILY}?([\\w.-]+)\\s+([\\w.-]+)`);

// Tables and chains with the line each starts on (1-based), in order. A
// chain's detail is its hook and policy when its body names them.
export function outline(text) {
  const items = [];
  const lines = text.split("\n");
  let depth = 0;
  let table = null;
  let chain = null;
  lines.forEach((raw, index) => {
    const line = code(raw);
    const number = index + 1;
    let found;
    if (depth === 0 && (found = TABLE.exec(line))) {
      table = `${found[1] || "ip"} ${found[2]}`;
      items.push({ kind: "table", name: `table ${table}`, line: number, detail: "" });
    } else if (depth === 1 && table && (found = CHAIN_IN_TABLE.exec(line))) {
      chain = { kind: "chain", name: found[1], line: number, detail: "", table, body: [] };
      items.push(chain);
    } else if (depth === 0 && (found = CHAIN_COMMAND.exec(line))) {
      items.push({ kind: "chain", name: found[3], line: number, detail: "", table: `${found[1] || "ip"} ${found[2]}`, body: [line] });
    } else if (chain && depth >= 2) {
      chain.body.push(line);
    }
    for (const c of line) {
      if (c === "{") depth++;
      else if (c === "}") depth = Math.max(0, depth - 1);
    }
    if (depth < 2) chain = null;
    if (depth === 0) table = null;
  });
  for (const item of items) {
    if (item.kind !== "chain") continue;
    const body = item.body.join("\n");
    const hook = /\bhook\s+(\w+)/.exec(body);
    const policy = /\bpolicy\s+(\w+)/.exec(body);
    item.detail = [hook && `hook ${hook[1]}`, policy && `policy ${policy[1]}`].filter(Boolean).join(", ");
  }
  return items;
}

const SERVICE_NAMES = { 22: "ssh", 80: "http", 443: "https" };

function namesPort(body, port) {
  const number = new RegExp(`(?<![\\w.:-])${port}(?![\\w.:])`);
  const name = SERVICE_NAMES[port];
  return number.test(body) || (name !== undefined && new RegExp(`\\b${name}\\b`).test(body));
}

// Input-hook chains that drop by policy while no rule in them names the web
// server's port or SSH's. A guess only: a jump elsewhere may well accept them.
export function lockoutRisks(text, webPort) {
  return outline(text)
    .filter((item) => item.kind === "chain" && /\bhook input\b/.test(item.detail) && /\bpolicy drop\b/.test(item.detail))
    .filter((item) => {
      const rules = item.body.filter((line) => !/\b(?:hook|policy)\b/.test(line)).join("\n");
      return !namesPort(rules, webPort) && !namesPort(rules, 22);
    })
    .map((item) => ({ chain: `${item.table} ${item.name}`, line: item.line }));
}

// nft names the candidate by the server's scratch file, which means nothing
// to the admin; the line and columns do. The candidate is the outermost file
// of an include chain, or else the file of the first complaint; files it
// includes keep their names.
export function readableOutput(output) {
  const includers = [...output.matchAll(/^In file included from (\S+?):\d+:/gm)];
  const first = /^(\S+?):\d+:\d+(?:-\d+)?:/m.exec(output);
  const candidate = includers.length ? includers[includers.length - 1][1] : first && first[1];
  if (!candidate) return output;
  const escaped = candidate.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  return output.replace(new RegExp(`${escaped}:(\\d+):(\\d+)(?:-(\\d+))?:`, "g"), (_, line, from, to) =>
    to && to !== from ? `line ${line}, columns ${from}-${to}:` : `line ${line}, column ${from}:`,
  );
}
