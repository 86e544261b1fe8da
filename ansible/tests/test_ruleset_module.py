"""The ruleset module's parsing of its own options and of the host's
refusal, without a host; the fleet test drives the module for real."""

import importlib.util
import os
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


if __name__ == "__main__":
    unittest.main()
