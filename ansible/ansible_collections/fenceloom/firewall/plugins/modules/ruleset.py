#!/usr/bin/python
# -*- coding: utf-8 -*-

# Copyright: (c) 2026, fenceloom maintainers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function

# Ansible's boilerplate for its modules, as its sanity tests want it.
# pylint: disable-next=invalid-name
__metaclass__ = type

# The module keeps the dict() argument specs and %-formatting of Ansible's
# own modules.
# pylint: disable=use-dict-literal,consider-using-f-string

DOCUMENTATION = r"""
---
module: ruleset
short_description: Install an nftables ruleset through a fenceloom host's API, and keep it only if the way in still works
version_added: "0.1.0"
description:
  - Compares I(content) with the host's live ruleset and changes nothing when they are equal.
  - Otherwise sends it to the host's fenceloom web server, which checks it with nft and installs it.
    The host puts its previous ruleset back by itself unless the install is confirmed within its
    confirmation window.
  - After the install the module opens new connections, one to the API over a fresh TCP connection
    and one to each I(reach) entry, and confirms only when all of them get through. An existing
    connection proves nothing, since rulesets usually let established connections through; a new
    one shows that the way in still works.
  - Runs on the controller, against the host's API; use C(delegate_to=localhost) or
    C(connection=local). Needs only Python's standard library.
  - A request the host answers with HTTP 429 or 503, or whose connection it refuses or closes before
    taking the request, is sent again after the C(Retry-After) the host names (or after a short
    pause), until the host's confirmation deadline once the ruleset is installed and for up to
    I(timeout) seconds before.
options:
  url:
    description: The host's fenceloom web server, for example C(https://host.example:1969).
    type: str
    required: true
  token:
    description: An API token of an account on that host (C(fenceloom-user token add) or C(token set)).
    type: str
    required: true
  ca_path:
    description: A CA or certificate file to trust for the host's certificate, in place of the system's.
    type: path
  validate_certs:
    description: Check the host's certificate and name. Turn off only for a test.
    type: bool
    default: true
  content:
    description: The whole ruleset, as nft reads it (for example from C(lookup('template', 'host.nft.j2'))).
    type: str
    required: true
  comment:
    description: A note recorded with the apply in the host's history.
    type: str
  confirm:
    description:
      - Confirm the install once the new connections get through.
      - When false the install is left to roll back at the end of the window unless someone confirms it.
    type: bool
    default: true
  reach:
    description:
      - C(host:port) entries (C([address]:port) for IPv6) that must accept a new TCP connection after
        the install before it is confirmed, for example the host's SSH port.
    type: list
    elements: str
    default: []
  keep_foreign:
    description:
      - Fail before installing when the ruleset would remove tables that the host's kernel holds and
        its live ruleset file does not define (tables other programs added, such as a container
        engine's or an intrusion blocker's), or when the host cannot say which tables those are.
      - When false such tables are only named, in a warning and in the diff.
    type: bool
    default: false
  timeout:
    description:
      - Seconds for each request and each connection attempt. Attempts after the install also end
        with the host's confirmation window.
      - Before the install, also the time a request answered 429 or 503, or not taken, is tried again.
    type: int
    default: 30
attributes:
  check_mode:
    support: full
    description: Reports whether the ruleset would change without installing it.
    details: Nothing is sent to the host but the read of the live ruleset and the question which
      of its kernel's tables the ruleset would remove.
  diff_mode:
    support: full
    description: Shows the live ruleset and I(content) as a diff when they differ.
author:
  - fenceloom maintainers (!UNKNOWN)
"""

EXAMPLES = r"""
- name: Roll the ruleset out, one host at a time
  hosts: firewalls
  serial: 1
  max_fail_percentage: 0
  gather_facts: false
  tasks:
    - name: Install and confirm over new connections
      fenceloom.firewall.ruleset:
        url: "https://{{ inventory_hostname }}:1969"
        token: "{{ fenceloom_token }}"
        ca_path: files/fleet-ca.crt
        content: "{{ lookup('template', 'nftables.conf.j2') }}"
        reach:
          - "{{ inventory_hostname }}:22"
      delegate_to: localhost
"""

RETURN = r"""
id:
  description: The apply's number in the host's history; null when nothing was applied.
  returned: always
  type: int
outcome:
  description:
    - C(unchanged) when the live ruleset equals I(content); C(confirmed) once confirmed;
      C(installed) when installed but not confirmed (the host rolls it back by I(confirm_by));
      C(refused) when nft refused it; null in check mode.
  returned: always
  type: str
confirm_by:
  description: Unix time by which the install had to be confirmed; null when nothing was installed.
  returned: always
  type: int
lines:
  description: nft's complaints, each with C(line), C(col_start), C(col_end) and C(message).
  returned: when nft refused the ruleset
  type: list
  elements: dict
output:
  description: nft's whole answer.
  returned: when nft refused the ruleset
  type: str
unreachable:
  description: The new connections that did not get through after the install, each with why.
  returned: when the install was not confirmed for that reason
  type: list
  elements: str
removes:
  description:
    - The tables of the host's kernel, each with C(family) and C(name), that the install removes
      (or would remove) because the ruleset flushes the whole ruleset or deletes them, and does
      not define them; tables other programs added are among them.
  returned: when the ruleset differs from the live one and the host could say
  type: list
  elements: dict
pending:
  description: The host's apply that waits for confirmation, which stops another one until it ends.
  returned: when another apply waits for confirmation
  type: dict
  contains:
    id:
      description: The apply's number in the host's history.
      type: int
    confirm_by:
      description: Unix time by which it must be confirmed, or the host puts its previous ruleset back.
      type: int
    seconds_left:
      description: Seconds left until then, on the host's clock.
      type: int
    user:
      description: Whose apply it is, when the host says.
      type: str
      returned: when the host names it
include_dirs:
  description: The folders the host lets a ruleset's include statements name.
  returned: when the host refused the ruleset for an include outside them
  type: list
  elements: str
"""

# Ansible reads the documentation above the imports.
# pylint: disable=wrong-import-position
import email.utils
import http.client
import json
import socket
import ssl
import time
from urllib.parse import urlsplit

from ansible.module_utils.basic import AnsibleModule

# An answer of the API is small; more than this is not one.
ANSWER_LIMIT = 16 * 1024 * 1024

# Answers that mean "not now" rather than "no": the host did nothing with the
# request (its sign-in throttle, its supervisor restarting), so the same
# request may be sent again.
RETRY_STATUSES = (429, 503)
# Pauses between attempts when the host names no Retry-After: short, since a
# restarting host is back within seconds and the window is short too.
FIRST_PAUSE = 0.25
LONGEST_PAUSE = 2.0


class Unreachable(Exception):
    pass


class NotTaken(Unreachable):
    """The host refused or closed the connection before its TLS handshake
    ended: the request was never sent."""


# A restarting host refuses connections, and resets those that were waiting
# when it stopped listening; a full one closes new ones at once.
NOT_TAKEN = (ConnectionRefusedError, ConnectionResetError, BrokenPipeError, ssl.SSLEOFError, ssl.SSLZeroReturnError)


def describe(error):
    return str(error) or error.__class__.__name__


def retry_after_seconds(value, now):
    """Seconds to wait from a Retry-After header (delta-seconds or an HTTP
    date), or None when there is none or it is not one of those."""
    if value is None:
        return None
    value = value.strip()
    if value.isdigit():
        return int(value)
    try:
        when = email.utils.parsedate_to_datetime(value)
    except (TypeError, ValueError):
        return None
    if when is None or when.tzinfo is None:
        return None
    return max(0.0, when.timestamp() - now)


class Api:
    """One HTTPS request per connection: nothing is reused, so every request
    after the install arrives over a connection the host accepted after it."""

    def __init__(self, module):
        params = module.params
        parts = urlsplit(params["url"])
        if parts.scheme != "https" or not parts.hostname:
            module.fail_json(msg="url must be https://HOST[:PORT], not %s" % params["url"])
        self.host = parts.hostname
        self.port = parts.port or 443
        self.prefix = parts.path.rstrip("/")
        self.token = params["token"]
        self.last_sent = time.monotonic()
        if params["validate_certs"]:
            self.context = ssl.create_default_context(cafile=params["ca_path"])
        else:
            self.context = ssl.create_default_context()
            self.context.check_hostname = False
            self.context.verify_mode = ssl.CERT_NONE

    def call(self, method, path, body, timeout):
        """Returns (status, JSON body or None, Retry-After header or None);
        raises Unreachable when no answer came, NotTaken when the request
        was never sent."""
        headers = {
            "Authorization": "Bearer " + self.token,
            "Accept": "application/json",
            "Connection": "close",
        }
        data = None
        if body is not None:
            data = json.dumps(body).encode("utf-8")
            headers["Content-Type"] = "application/json"
        connection = http.client.HTTPSConnection(self.host, self.port, timeout=timeout, context=self.context)
        try:
            try:
                connection.connect()
            except NOT_TAKEN as e:
                raise NotTaken("%s %s: %s" % (method, path, describe(e))) from e
            connection.request(method, self.prefix + path, body=data, headers=headers)
            answer = connection.getresponse()
            raw = answer.read(ANSWER_LIMIT + 1)
        except (OSError, http.client.HTTPException) as e:
            raise Unreachable("%s %s: %s" % (method, path, describe(e))) from e
        finally:
            connection.close()
        if len(raw) > ANSWER_LIMIT:
            raise Unreachable("%s %s: the answer is larger than %d bytes" % (method, path, ANSWER_LIMIT))
        try:
            parsed = json.loads(raw.decode("utf-8"))
        except ValueError:
            parsed = None
        return answer.status, parsed, answer.getheader("Retry-After")

    def call_until(self, method, path, body, timeout, deadline):
        """call(), sent again while the host answers 429 or 503 or does not
        take the request, as long as the wait it asks for ends before
        `deadline` (time.monotonic()). Returns (status, body) of the last
        answer; raises Unreachable as call() does, for the last attempt."""
        pause = FIRST_PAUSE
        while True:
            attempt = min(timeout, deadline - time.monotonic())
            if attempt <= 0:
                raise Unreachable("%s %s: no time left for an attempt" % (method, path))
            self.last_sent = time.monotonic()
            try:
                status, parsed, retry_after = self.call(method, path, body, attempt)
            except NotTaken:
                wait = pause
                if time.monotonic() + wait >= deadline:
                    raise
            else:
                if status not in RETRY_STATUSES:
                    return status, parsed
                wait = retry_after_seconds(retry_after, time.time())
                if wait is None:
                    wait = pause
                if time.monotonic() + wait >= deadline:
                    return status, parsed
            time.sleep(wait)
            pause = min(pause * 2, LONGEST_PAUSE)


def split_reach(entry):
    """("host", port) from "host:port" or "[v6address]:port"."""
    if entry.startswith("["):
        host, bracket, rest = entry[1:].partition("]")
        if not bracket or not rest.startswith(":"):
            raise ValueError(entry)
        port = rest[1:]
    else:
        host, colon, port = entry.rpartition(":")
        if not colon:
            raise ValueError(entry)
    if not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise ValueError(entry)
    return host, int(port)


def utc(seconds):
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(seconds))


def error_of(status, body):
    if isinstance(body, dict) and isinstance(body.get("error"), str):
        return "%s (HTTP %d)" % (body["error"], status)
    return "HTTP %d" % status


def pending_message(pending):
    """The sentence for an apply of the host that waits for confirmation,
    naming only what the host said about it."""
    text = "apply %s" % pending.get("id", "(unnumbered)")
    if isinstance(pending.get("user"), str) and pending["user"]:
        text += " of %s" % pending["user"]
    text += " waits for confirmation"
    if isinstance(pending.get("confirm_by"), int):
        text += "; the host puts its previous ruleset back by %s" % utc(pending["confirm_by"])
    return text + ". Run again after that."


def refusal_message(body):
    lines = body.get("lines") or []
    if not lines:
        said = body.get("output") or body.get("error") or ""
        return "nft refused the ruleset" + (": " + said.strip() if said.strip() else "")
    parts = []
    for line in lines:
        where = "line %s" % line.get("line", "?")
        if line.get("col_start") is not None and line.get("col_end") is not None:
            where += " (columns %s-%s)" % (line["col_start"], line["col_end"])
        parts.append("%s: %s" % (where, line.get("message") or "(no message)"))
    return "nft refused the ruleset: " + "; ".join(parts)


def new_connection(host, port, seconds):
    connection = socket.create_connection((host, port), timeout=seconds)
    connection.close()


def table_names(tables):
    return ", ".join("%s %s" % (table.get("family"), table.get("name")) for table in tables)


def run_module():
    module = AnsibleModule(
        argument_spec=dict(
            url=dict(type="str", required=True),
            token=dict(type="str", required=True, no_log=True),
            ca_path=dict(type="path"),
            validate_certs=dict(type="bool", default=True),
            content=dict(type="str", required=True),
            comment=dict(type="str"),
            confirm=dict(type="bool", default=True),
            reach=dict(type="list", elements="str", default=[]),
            keep_foreign=dict(type="bool", default=False),
            timeout=dict(type="int", default=30),
        ),
        supports_check_mode=True,
    )
    params = module.params
    result = dict(changed=False, id=None, outcome=None, confirm_by=None)
    if params["timeout"] < 1:
        module.fail_json(msg="timeout must be at least 1 second", **result)
    try:
        reach = [(entry, split_reach(entry)) for entry in params["reach"]]
    except ValueError as e:
        module.fail_json(msg="a reach entry is host:port or [address]:port, not %s" % e, **result)
    api = Api(module)
    timeout = params["timeout"]
    content = params["content"]

    def fail(msg, **extra):
        result.update(extra)
        module.fail_json(msg=msg, **result)

    def ask(method, path, body=None):
        try:
            answer = api.call_until(method, path, body, timeout, time.monotonic() + timeout)
        except Unreachable as e:
            fail("cannot reach %s: %s" % (params["url"], e))
        return answer

    status, live = ask("GET", "/api/ruleset")
    if status == 401:
        fail("the host refused the token (wrong, removed or expired): %s" % error_of(status, live))
    if status != 200 or not isinstance(live, dict) or not isinstance(live.get("text"), str):
        fail("reading the live ruleset failed: %s" % error_of(status, live))
    pending = live.get("pending")
    if isinstance(pending, dict):
        fail(pending_message(pending), pending=pending)

    if live["text"] == content:
        result["outcome"] = "unchanged"
        module.exit_json(**result)
    result["changed"] = True
    # The host judges which of its kernel's tables go, from its last listing
    # of the kernel's ruleset; it changes nothing to say so.
    status, removals = ask("POST", "/api/kernel/removals", {"text": content})
    removes = None
    if status == 200 and isinstance(removals, dict) and removals.get("listing") == "ok":
        removes = [table for table in removals.get("removes", []) if isinstance(table, dict)]
        result["removes"] = removes
    elif params["keep_foreign"]:
        why = removals.get("listing") if status == 200 and isinstance(removals, dict) else error_of(status, removals)
        fail("keep_foreign is set and the host cannot say which of its kernel's tables the ruleset would "
             "remove: %s" % why)
    if removes:
        message = "the install removes tables of the host's kernel that its live ruleset does not define: %s" % (
            table_names(removes))
        if params["keep_foreign"]:
            result["changed"] = False
            fail("keep_foreign is set and " + message)
        module.warn(message)
    # AnsibleModule offers --diff to modules as this attribute alone.
    if module._diff:  # pylint: disable=protected-access
        diffs = [dict(before=live["text"], after=content,
                      before_header="%s (live)" % params["url"], after_header="content")]
        if removes:
            diffs.append(dict(before="".join("table %s %s\n" % (t.get("family"), t.get("name")) for t in removes),
                              after="", before_header="%s (kernel tables)" % params["url"],
                              after_header="kernel tables after the install"))
        result["diff"] = diffs if len(diffs) > 1 else diffs[0]
    if module.check_mode:
        module.exit_json(**result)

    body = {"text": content}
    if params["comment"]:
        body["comment"] = params["comment"]
    status, applied = ask("POST", "/api/apply", body)
    if status == 422 and isinstance(applied, dict) and "lines" in applied:
        result["changed"] = False
        fail(refusal_message(applied), outcome="refused", lines=applied["lines"], output=applied.get("output", ""))
    if status != 200 or not isinstance(applied, dict):
        result["changed"] = False
        extra = {}
        for key in ("include_dirs", "pending"):
            if isinstance(applied, dict) and key in applied:
                extra[key] = applied[key]
        fail("the host did not install the ruleset: %s" % error_of(status, applied), **extra)
    # The window counted on this machine's clock from the host's seconds left,
    # so that a skew between the clocks does not matter. The host counted
    # them in whole seconds at some moment after the request left, so the
    # window is taken to end one second before that count from the moment
    # the request left: no attempt, and no connection of a reach check, may
    # still be under way when the host puts its previous ruleset back, or it
    # would get through the reopened port and be told of a rollback instead.
    deadline = api.last_sent + applied.get("seconds_left", 0) - 1
    result.update(id=applied["id"], outcome="installed", confirm_by=applied["confirm_by"])
    back_by = "; the host puts its previous ruleset back by %s" % utc(applied["confirm_by"])
    if not params["confirm"]:
        module.exit_json(msg="installed, not confirmed" + back_by, **result)

    def left():
        return min(timeout, deadline - time.monotonic())

    unreachable = []
    for entry, (host, port) in reach:
        if left() <= 0:
            unreachable.append("%s: the confirmation window ended first" % entry)
            continue
        try:
            new_connection(host, port, left())
        except OSError as e:
            unreachable.append("%s: %s" % (entry, describe(e)))
    if unreachable:
        fail("not confirmed: a new connection did not get through after the install (%s)%s"
             % ("; ".join(unreachable), back_by), unreachable=unreachable)
    if left() <= 0:
        fail("not confirmed: the confirmation window ended first" + back_by)

    try:
        status, confirmed = api.call_until("POST", "/api/confirm", {"id": applied["id"]}, timeout, deadline)
    except Unreachable as e:
        fail("not confirmed: a new connection to the API did not get through after the install (%s)%s"
             % (e, back_by), unreachable=[params["url"] + ": " + str(e)])
    if status != 200:
        fail("not confirmed: %s%s" % (error_of(status, confirmed), back_by))
    result["outcome"] = "confirmed"
    module.exit_json(**result)


def main():
    run_module()


if __name__ == "__main__":
    main()
