# SPDX-License-Identifier: GPL-3.0-or-later
"""The ruleset module's parsing of its own options and of the host's
refusal, and its dealings with a scripted HTTPS host on loopback: answers
that say "not now" (429, 503, a refused connection) are sent again until
the confirmation deadline, and messages name only what the host said. The
fleet test drives the module against the real web server.

Run in a network namespace of its own (the CTest command makes one), so the
scripted host's port is on a loopback nobody else sees."""

import importlib.util
import json
import os
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "ansible_collections", "fenceloom", "firewall", "plugins", "modules",
                      "ruleset.py")
module_source = importlib.util.spec_from_file_location("ruleset", SOURCE)
ruleset = importlib.util.module_from_spec(module_source)
module_source.loader.exec_module(ruleset)


class SplitReach(unittest.TestCase):
    def test_names_addresses_and_bracketed_ipv6_give_host_and_port(self):
        for entry, expected in [
            ("host.example:22", ("host.example", 22)),
            ("10.0.0.1:65535", ("10.0.0.1", 65535)),
            ("[::1]:2222", ("::1", 2222)),
            ("[fe80::1%eth0]:22", ("fe80::1%eth0", 22)),
        ]:
            self.assertEqual(ruleset.split_reach(entry), expected, entry)

    def test_entries_without_a_usable_port_are_refused(self):
        for entry in ["host", "host:", ":22", "host:0", "host:65536", "host:ssh", "host:-1", "[::1]22",
                      "[::1]", "::1:22:", "[]:22"]:
            with self.assertRaises(ValueError, msg=entry):
                ruleset.split_reach(entry)


class RefusalMessage(unittest.TestCase):
    def test_every_line_nft_named_is_in_the_message(self):
        body = {
            "error": "nft refused the ruleset.",
            "output": "/run/candidate.nft:7:13-17: Error: Value 70000 exceeds valid range 0-65535\n",
            "lines": [
                {"line": 7, "col_start": 13, "col_end": 17, "message": "Error: Value 70000 exceeds"},
                {"line": 9, "col_start": 1, "col_end": 4, "message": "Error: syntax error"},
            ],
        }
        self.assertEqual(
            ruleset.refusal_message(body),
            "nft refused the ruleset: line 7 (columns 13-17): Error: Value 70000 exceeds; "
            "line 9 (columns 1-4): Error: syntax error")

    def test_without_parsed_lines_nft_output_is_shown(self):
        body = {"error": "nft refused the ruleset.", "output": "Error: something else\n", "lines": []}
        self.assertEqual(ruleset.refusal_message(body), "nft refused the ruleset: Error: something else")


class RetryAfter(unittest.TestCase):
    def test_seconds_and_http_dates_give_the_wait_and_anything_else_none(self):
        now = 1798761600.0  # Fri, 01 Jan 2027 00:00:00 GMT
        for value, expected in [
            ("3", 3),
            (" 120 ", 120),
            ("0", 0),
            ("Fri, 01 Jan 2027 00:00:05 GMT", 5.0),
            ("Thu, 31 Dec 2026 23:59:00 GMT", 0.0),
            ("soon", None),
            ("-1", None),
            ("1.5", None),
            ("", None),
            (None, None),
        ]:
            self.assertEqual(ruleset.retry_after_seconds(value, now), expected, value)


class ScriptedHost:
    """An HTTPS server on 127.0.0.1 answering each (method, path) from a list
    of answers, one per request, the last one repeated. An answer is (status,
    body, headers, after) where `after`, when set, is the seconds the host
    stops listening once that answer is sent, so that connections in between
    are refused. Every request is logged as (monotonic time, method, path,
    body)."""

    def __init__(self, cert, key, answers):
        self.answers = {route: list(script) for route, script in answers.items()}
        self.log = []
        self.context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self.context.load_cert_chain(cert, key)
        self.lock = threading.Lock()
        self.listener = self._listen(0)
        self.port = self.listener.getsockname()[1]
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _listen(self, port):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(16)
        return listener

    def _serve(self):
        while not self.stopping:
            try:
                raw, _peer = self.listener.accept()
            except OSError:
                return
            pause = self._answer(raw)
            if pause:
                self.listener.close()
                time.sleep(pause)
                self.listener = self._listen(self.port)

    def _answer(self, raw):
        raw.settimeout(10)
        try:
            with self.context.wrap_socket(raw, server_side=True) as tls:
                reader = tls.makefile("rb")
                method, path, _version = reader.readline().decode().split(" ", 2)
                length = 0
                while True:
                    line = reader.readline().decode().strip()
                    if not line:
                        break
                    name, _colon, value = line.partition(":")
                    if name.lower() == "content-length":
                        length = int(value)
                body = json.loads(reader.read(length)) if length else None
                with self.lock:
                    self.log.append((time.monotonic(), method, path, body))
                    script = self.answers.get((method, path), [NOT_FOUND])
                    status, reply, headers, after = script.pop(0) if len(script) > 1 else script[0]
                data = json.dumps(reply).encode()
                head = f"HTTP/1.1 {status} X\r\nContent-Type: application/json\r\nContent-Length: {len(data)}\r\n"
                head += "".join(f"{name}: {value}\r\n" for name, value in headers.items())
                tls.sendall((head + "Connection: close\r\n\r\n").encode() + data)
                return after
        except (OSError, ValueError):
            return None
        finally:
            raw.close()

    def requests(self, method, path):
        with self.lock:
            return [entry for entry in self.log if entry[1] == method and entry[2] == path]

    def close(self):
        self.stopping = True
        self.listener.close()


def answer(status, body, headers=None, after=None):
    return (status, body, headers or {}, after)


def installed(seconds_left, after=None):
    return answer(200, {"id": 4, "confirm_by": int(time.time()) + seconds_left, "seconds_left": seconds_left},
                  after=after)


NOT_FOUND = answer(404, {"error": "There is no such API path."})
LIVE = answer(200, {"text": "flush ruleset\n", "pending": None, "hand_edited": None})
CONFIRMED = answer(200, {"id": 4, "outcome": "confirmed"})


class AgainstAHost(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Kept until tearDownClass.
        cls.dir = tempfile.TemporaryDirectory()  # pylint: disable=consider-using-with
        cls.cert = os.path.join(cls.dir.name, "host.crt")
        cls.key = os.path.join(cls.dir.name, "host.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", cls.key, "-out", cls.cert], check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def run_module(self, answers, **options):
        """Runs the module as Ansible does, a program reading its arguments
        from a file; returns its result and the host's request log."""
        host = ScriptedHost(self.cert, self.key, answers)
        self.addCleanup(host.close)
        args = {"url": f"https://127.0.0.1:{host.port}", "token": "t0ken", "ca_path": self.cert,
                "content": "table inet filter {}\n", "timeout": 10}
        args.update(options)
        path = os.path.join(self.dir.name, "args.json")
        with open(path, "w", encoding="utf-8") as out:
            json.dump({"ANSIBLE_MODULE_ARGS": args}, out)
        run = subprocess.run(["/usr/bin/python3", SOURCE, path], capture_output=True, text=True, timeout=120,
                             check=False)
        try:
            return json.loads(run.stdout), host
        except ValueError:
            raise self.failureException(f"the module wrote no result: {run.stdout} {run.stderr}") from None

    def test_answers_that_say_not_now_are_sent_again_after_the_wait_the_host_names(self):
        result, host = self.run_module({
            ("GET", "/api/ruleset"): [answer(429, {"error": "Other attempts are being checked."}, {"Retry-After": "1"}),
                                      LIVE],
            ("POST", "/api/apply"): [answer(503, {"error": "The supervisor is not running."}), installed(30)],
            ("POST", "/api/confirm"): [answer(429, {"error": "Too many failed attempts."}, {"Retry-After": "2"}),
                                       CONFIRMED],
        })
        self.assertEqual((result.get("failed", False), result["outcome"], result["id"]), (False, "confirmed", 4),
                         result)
        reads = host.requests("GET", "/api/ruleset")
        applies = host.requests("POST", "/api/apply")
        confirms = host.requests("POST", "/api/confirm")
        self.assertEqual((len(reads), len(applies), len(confirms)), (2, 2, 2))
        self.assertGreaterEqual(reads[1][0] - reads[0][0], 1.0, "Retry-After: 1 was not waited for")
        self.assertGreaterEqual(confirms[1][0] - confirms[0][0], 2.0, "Retry-After: 2 was not waited for")
        self.assertEqual(applies[1][3], {"text": "table inet filter {}\n"})
        self.assertEqual(confirms[1][3], {"id": 4})

    def test_a_host_that_stops_taking_connections_for_a_while_after_the_install_is_confirmed_once_back(self):
        result, host = self.run_module({
            ("GET", "/api/ruleset"): [LIVE],
            ("POST", "/api/apply"): [installed(30, after=1.5)],
            ("POST", "/api/confirm"): [CONFIRMED],
        })
        self.assertEqual((result.get("failed", False), result["outcome"]), (False, "confirmed"), result)
        applied = host.requests("POST", "/api/apply")[0][0]
        self.assertGreaterEqual(host.requests("POST", "/api/confirm")[0][0] - applied, 1.5)

    def test_attempts_end_with_the_confirmation_window(self):
        for name, confirm, attempts in [
            ("the host stays busy", answer(503, {"error": "The supervisor is not running."}), lambda n: n >= 2),
            ("the host asks for a wait past the deadline",
             answer(429, {"error": "Too many failed attempts."}, {"Retry-After": "60"}), lambda n: n == 1),
        ]:
            with self.subTest(name):
                started = time.monotonic()
                result, host = self.run_module({
                    ("GET", "/api/ruleset"): [LIVE],
                    ("POST", "/api/apply"): [installed(4)],
                    ("POST", "/api/confirm"): [confirm],
                }, timeout=30)
                took = time.monotonic() - started
                self.assertTrue(result.get("failed"), result)
                self.assertTrue(result["msg"].startswith(f"not confirmed: {confirm[1]['error']}"), result["msg"])
                self.assertEqual(result["outcome"], "installed")
                confirms = host.requests("POST", "/api/confirm")
                self.assertTrue(attempts(len(confirms)), f"{len(confirms)} confirmation attempts")
                applied = host.requests("POST", "/api/apply")[0][0]
                self.assertLess(confirms[-1][0] - applied, 4.0, "an attempt after the deadline")
                self.assertLess(took, 25, "the module waited past the window")

    def test_a_waiting_apply_is_described_with_what_the_host_said(self):
        confirm_by = 1798761600
        for pending, expected in [
            ({"id": 7, "confirm_by": confirm_by, "seconds_left": 50},
             "apply 7 waits for confirmation; the host puts its previous ruleset back by 2027-01-01 00:00:00 UTC. "
             "Run again after that."),
            ({"id": 7, "confirm_by": confirm_by, "seconds_left": 50, "user": "alice"},
             "apply 7 of alice waits for confirmation; the host puts its previous ruleset back by "
             "2027-01-01 00:00:00 UTC. Run again after that."),
            ({"id": 7}, "apply 7 waits for confirmation. Run again after that."),
        ]:
            with self.subTest(pending=pending):
                self.assertEqual(ruleset.pending_message(pending), expected)
        result, host = self.run_module({
            ("GET", "/api/ruleset"): [answer(200, {"text": "", "pending": {"id": 7, "confirm_by": confirm_by,
                                                                            "seconds_left": 50},
                                                   "hand_edited": None})],
        })
        self.assertTrue(result.get("failed"), result)
        self.assertNotIn("None", result["msg"])
        self.assertIn("apply 7 waits for confirmation", result["msg"])
        self.assertEqual(result["pending"]["id"], 7)
        self.assertEqual(host.requests("POST", "/api/apply"), [])

    def test_tables_the_install_would_remove_are_a_warning_or_with_keep_foreign_a_failure(self):
        other = {"family": "inet", "name": "other"}
        removals = answer(200, {"flushes": True, "removes": [other], "listing": "ok"})
        script = {("GET", "/api/ruleset"): [LIVE], ("POST", "/api/kernel/removals"): [removals],
                  ("POST", "/api/apply"): [installed(30)], ("POST", "/api/confirm"): [CONFIRMED]}

        result, host = self.run_module(script, _ansible_diff=True)
        self.assertEqual((result.get("failed", False), result["outcome"]), (False, "confirmed"), result)
        self.assertEqual(result["removes"], [other])
        self.assertIn("inet other", " ".join(result.get("warnings", [])))
        self.assertIn("table inet other", result["diff"][1]["before"])
        self.assertEqual(host.requests("POST", "/api/kernel/removals")[0][3], {"text": "table inet filter {}\n"})

        result, host = self.run_module(script, keep_foreign=True)
        self.assertTrue(result.get("failed"), result)
        self.assertIn("inet other", result["msg"])
        self.assertEqual(host.requests("POST", "/api/apply"), [], "installed although keep_foreign")

        for name, said in [("the host has no listing", answer(200, {"flushes": True, "removes": [],
                                                                   "listing": "There is no listing yet."})),
                           ("the host knows no such route", NOT_FOUND)]:
            with self.subTest(name):
                result, host = self.run_module({**script, ("POST", "/api/kernel/removals"): [said]},
                                               keep_foreign=True)
                self.assertTrue(result.get("failed"), result)
                self.assertIn("cannot say", result["msg"])
                self.assertEqual(host.requests("POST", "/api/apply"), [])
                result, host = self.run_module({**script, ("POST", "/api/kernel/removals"): [said]})
                self.assertEqual(result["outcome"], "confirmed", result)

        keeping = answer(200, {"flushes": False, "removes": [], "listing": "ok"})
        result, host = self.run_module({**script, ("POST", "/api/kernel/removals"): [keeping]},
                                       keep_foreign=True)
        self.assertEqual(result["outcome"], "confirmed", result)
        self.assertEqual(result["removes"], [])


if __name__ == "__main__":
    unittest.main()
