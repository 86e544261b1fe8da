#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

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
  timeout:
    description:
      - Seconds for each request and each connection attempt. Attempts after the install also end
        with the host's confirmation window.
    type: int
    default: 30
notes:
  - Supports check mode (nothing is sent but the read of the live ruleset) and diff mode.
author:
  - fenceloom maintainers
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
"""

import http.client
import json
import socket
import ssl
import time
from urllib.parse import urlsplit

from ansible.module_utils.basic import AnsibleModule

# An answer of the API is small; more than this is not one.
ANSWER_LIMIT = 16 * 1024 * 1024


class Unreachable(Exception):
    pass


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
        if params["validate_certs"]:
            self.context = ssl.create_default_context(cafile=params["ca_path"])
        else:
            self.context = ssl.create_default_context()
            self.context.check_hostname = False
            self.context.verify_mode = ssl.CERT_NONE

    def call(self, method, path, body, timeout):
        """Returns (status, JSON body or None); raises Unreachable when no
        answer came."""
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
            connection.request(method, self.prefix + path, body=data, headers=headers)
            answer = connection.getresponse()
            raw = answer.read(ANSWER_LIMIT + 1)
        except (OSError, http.client.HTTPException) as e:
            raise Unreachable("%s %s: %s" % (method, path, e or type(e).__name__))
        finally:
            connection.close()
        if len(raw) > ANSWER_LIMIT:
            raise Unreachable("%s %s: the answer is larger than %d bytes" % (method, path, ANSWER_LIMIT))
        try:
            parsed = json.loads(raw.decode("utf-8"))
        except ValueError:
            parsed = None
        return answer.status, parsed


def split_reach(entry):
    """("host", port) from "host:port" or "[v6address]:port"."""
    if entry.startswith("["):
        host, _, rest = entry[1:].partition("]")
        if not rest.startswith(":"):
            raise ValueError(entry)
        port = rest[1:]
    else:
        host, _, port = entry.rpartition(":")
    if not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise ValueError(entry)
    return host, int(port)


def utc(seconds):
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(seconds))


def error_of(status, body):
    if isinstance(body, dict) and isinstance(body.get("error"), str):
        return "%s (HTTP %d)" % (body["error"], status)
    return "HTTP %d" % status


def refusal_message(body):
    lines = body.get("lines") or []
    if not lines:
        return "nft refused the ruleset: %s" % (body.get("output") or body.get("error")).strip()
    parts = []
    for line in lines:
        parts.append("line %s (columns %s-%s): %s" % (
            line.get("line"), line.get("col_start"), line.get("col_end"), line.get("message")))
    return "nft refused the ruleset: " + "; ".join(parts)


def new_connection(host, port, seconds):
    connection = socket.create_connection((host, port), timeout=seconds)
    connection.close()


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

    def ask(method, path, body=None, seconds=timeout):
        try:
            return api.call(method, path, body, seconds)
        except Unreachable as e:
            fail("cannot reach %s: %s" % (params["url"], e))

    status, live = ask("GET", "/api/ruleset")
    if status == 401:
        fail("the host refused the token (wrong, removed or expired): %s" % error_of(status, live))
    if status != 200 or not isinstance(live, dict) or not isinstance(live.get("text"), str):
        fail("reading the live ruleset failed: %s" % error_of(status, live))
    pending = live.get("pending")
    if pending:
        fail("apply %s of %s waits for confirmation; the host puts its previous ruleset back by %s. "
             "Run again after that." % (pending.get("id"), pending.get("user"), utc(pending.get("confirm_by", 0))),
             pending=pending)

    if live["text"] == content:
        result["outcome"] = "unchanged"
        module.exit_json(**result)
    result["changed"] = True
    if module._diff:
        result["diff"] = dict(before=live["text"], after=content,
                              before_header="%s (live)" % params["url"], after_header="content")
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
        fail("the host did not install the ruleset: %s" % error_of(status, applied),
             **({"include_dirs": applied["include_dirs"]} if isinstance(applied, dict) and "include_dirs" in applied
                else {}))
    # The window counted on this machine's clock from the host's seconds left,
    # so that a skew between the clocks does not matter.
    deadline = time.monotonic() + applied.get("seconds_left", 0)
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
            unreachable.append("%s: %s" % (entry, e or type(e).__name__))
    if unreachable:
        fail("not confirmed: a new connection did not get through after the install (%s)%s"
             % ("; ".join(unreachable), back_by), unreachable=unreachable)
    if left() <= 0:
        fail("not confirmed: the confirmation window ended first" + back_by)

    try:
        status, confirmed = api.call("POST", "/api/confirm", {"id": applied["id"]}, left())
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
