#!/usr/bin/python3
"""The page in a real headless Chromium, against the real stack.

The test puts itself into private mount, network and PID namespaces, gives
that namespace its own /etc (an overlay) with a fenceloom settings file, and
starts the real supervisor there, which starts the real fenceloom-web; the
supervisor checks, copies and reloads with the real nft, inside the private
network namespace. Chromium and chromedriver run in the same namespace. When
the test ends, the namespace and everything started in it go with it.

Every state the page reaches is saved as a screenshot in --screenshots.
"""

import argparse
import http.client
import json
import os
import random
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

NAMESPACE_MARK = "FENCELOOM_PAGE_TEST_IN_NAMESPACE"
PORT = 1969
URL = f"https://127.0.0.1:{PORT}/"
ACCOUNT = "admin"
PASSWORD = "correct horse battery staple"
CONFIRM_SECONDS = 5
CHROMEDRIVER = "/usr/bin/chromedriver"
NFT = "/usr/sbin/nft"

ARGS = None


def ruleset(*rules):
    """A whole ruleset file: one inet table, the given input rules."""
    body = "".join(f"    {rule}\n" for rule in rules)
    return (
        "flush ruleset\n"
        "table inet filter {\n"
        "  chain input {\n"
        "    type filter hook input priority 0; policy accept;\n"
        f"{body}"
        "  }\n"
        "}\n"
    )


FIRST_RULESET = ruleset('tcp dport 22 accept comment "first"')


def enter_namespace():
    """Runs this script again inside fresh namespaces (root only)."""
    env = dict(os.environ, **{NAMESPACE_MARK: "1"})
    command = ["unshare", "--mount", "--net", "--pid", "--fork", "--kill-child", "--mount-proc", "--"]
    command += [sys.executable, os.path.abspath(__file__), *sys.argv[1:]]
    os.execvpe("unshare", command, env)


def run(command, stdin=None, check=True):
    result = subprocess.run(command, input=stdin, capture_output=True, text=True)
    if check and result.returncode != 0:
        raise AssertionError(f"{command} failed ({result.returncode}): {result.stdout}{result.stderr}")
    return result


def nft_ruleset():
    return run([NFT, "list", "ruleset"]).stdout


def lcs_length(a, b):
    row = [0] * (len(b) + 1)
    for x in a:
        previous_diagonal = 0
        for j, y in enumerate(b):
            keep = row[j + 1]
            row[j + 1] = previous_diagonal + 1 if x == y else max(row[j + 1], row[j])
            previous_diagonal = keep
    return row[-1]


class Stack:
    """The supervisor, the web server and nft in the namespace, set up in a
    scratch directory that the web user can read (it drops to nobody)."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="fenceloom-page-test-")
        os.chmod(self.root, 0o755)
        self.live = self.path("live.nft")
        self.savepath = self.path("save")
        self.logs = self.path("logs")
        for directory in ("save", "run", "tls", "logs", "overlay/up", "overlay/work"):
            os.makedirs(self.path(directory), mode=0o755)
        shutil.copytree(ARGS.html, self.path("html"))
        for dirpath, dirnames, filenames in os.walk(self.path("html")):
            os.chmod(dirpath, 0o755)
            for name in filenames:
                os.chmod(os.path.join(dirpath, name), 0o644)
        with open(self.live, "w") as f:
            f.write(FIRST_RULESET)
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-days", "1", "-subj", "/CN=localhost", "-keyout", self.path("tls/k"), "-out", self.path("tls/c")])

        run(["ip", "link", "set", "lo", "up"])
        # This namespace's own /etc: the settings file goes into the upper
        # layer, the host's /etc stays as it is.
        run(["mount", "-t", "overlay", "overlay", "-o",
             f"lowerdir=/etc,upperdir={self.path('overlay/up')},workdir={self.path('overlay/work')}", "/etc"])
        with open("/etc/fenceloom", "w") as f:
            f.write(self.settings())
        run([NFT, "-f", self.live])

        self.supervisor_log = open(self.path("logs/supervisor.log"), "w")
        self.supervisor = subprocess.Popen([ARGS.supervisor], stdin=subprocess.DEVNULL,
                                           stdout=self.supervisor_log, stderr=subprocess.STDOUT)
        self.wait_for_https()

    def path(self, name):
        return os.path.join(self.root, name)

    def settings(self):
        return (
            f"[connection]\nport = {PORT}\n"
            f'[paths]\nsavepath = "{self.savepath}"\nhtmlpath = "{self.path("html")}"\n'
            f'[files]\nnft = "{NFT}"\ntest = "{self.path("run/candidate.nft")}"\nconf = "{self.live}"\n'
            f'webserver = "{ARGS.web}"\ntlskey = "{self.path("tls/k")}"\ntlscert = "{self.path("tls/c")}"\n'
            f'[commands]\nreload = "{NFT} -f {self.live}"\n'
            f'[web]\nlisten = "127.0.0.1"\nuser = "nobody"\nconfirm_seconds = {CONFIRM_SECONDS}\n'
        )

    def log(self):
        self.supervisor_log.flush()
        with open(self.path("logs/supervisor.log")) as f:
            return f.read()

    def wait_for_https(self):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.supervisor.poll() is not None:
                raise AssertionError(f"the supervisor ended ({self.supervisor.returncode}):\n{self.log()}")
            try:
                with socket.create_connection(("127.0.0.1", PORT), timeout=1) as raw:
                    with context.wrap_socket(raw, server_hostname="localhost"):
                        return
            except OSError:
                time.sleep(0.1)
        raise AssertionError(f"fenceloom-web never answered on port {PORT}:\n{self.log()}")

    def add_account(self):
        run([ARGS.user_tool, "add", ACCOUNT], stdin=PASSWORD + "\n")

    def remove_account(self):
        run([ARGS.user_tool, "remove", ACCOUNT])

    def stop(self):
        # As a service manager stops the service: SIGTERM to the supervisor
        # and to the web server, which then sends its farewell request.
        pid = self.supervisor.pid
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = [int(child) for child in f.read().split()]
        self.supervisor.terminate()
        for child in children:
            os.kill(child, signal.SIGTERM)
        try:
            self.supervisor.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.supervisor.kill()
        self.supervisor_log.close()


def start_browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--disable-quic",
                 "--no-first-run", "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--ignore-certificate-errors", "--window-size=1200,900",
                 f"--user-data-dir={profile}"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(CHROMEDRIVER, log_path=os.path.join(profile, "chromedriver.log"))
    return webdriver.Chrome(service=service, options=options)


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARGS.screenshots, exist_ok=True)
        cls.stack = Stack()
        cls.stack.add_account()
        cls.profile = tempfile.mkdtemp(prefix="fenceloom-page-chromium-")
        cls.browser = start_browser(cls.profile)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.stack.stop()
        shutil.rmtree(cls.profile, ignore_errors=True)
        shutil.rmtree(cls.stack.root, ignore_errors=True)

    def problems_so_far(self):
        result = self._outcome.result
        return len(result.failures) + len(result.errors)

    def setUp(self):
        self.problems_before = self.problems_so_far()

    def tearDown(self):
        # What the page said in its console and what the servers logged are
        # the first things to read when a case fails.
        if self.problems_so_far() != self.problems_before:
            self.screenshot(f"failed-{self._testMethodName}")
            for entry in self.browser.get_log("browser"):
                print("console:", entry.get("message"), file=sys.stderr)
            print(self.stack.log(), file=sys.stderr)

    # Helpers

    def screenshot(self, name):
        self.browser.save_screenshot(os.path.join(ARGS.screenshots, f"{name}.png"))

    def wait(self, condition, what, seconds=20):
        try:
            return WebDriverWait(self.browser, seconds, poll_frequency=0.05).until(lambda _: condition())
        except TimeoutException:
            self.fail(f"waited {seconds} s for {what}")

    def by_id(self, element_id):
        return self.browser.find_element(By.ID, element_id)

    def text_of(self, element_id):
        return self.by_id(element_id).text

    def editor_value(self):
        return self.by_id("ruleset-text").get_attribute("value")

    def fetch(self, method, path):
        """A request from the page's own origin, as the page makes them."""
        return self.browser.execute_async_script(
            """
            const [method, path, done] = arguments;
            fetch(path, {method, headers: {"Content-Type": "application/json"}})
              .then(async (r) => done({status: r.status, body: await r.text()}))
              .catch((e) => done({status: 0, body: String(e)}));
            """,
            method,
            path,
        )

    def open_page(self, fragment=""):
        self.browser.get(URL + fragment)
        self.wait(lambda: not self.by_id("view-signin").get_attribute("hidden")
                  or not self.by_id("view-ruleset").get_attribute("hidden")
                  or not self.by_id("view-history").get_attribute("hidden")
                  or not self.by_id("view-entry").get_attribute("hidden"), "a view to show")

    def signed_in(self):
        """Opens the page and signs in unless this browser already is."""
        self.open_page()
        if self.by_id("view-signin").is_displayed():
            self.by_id("signin-user").clear()
            self.by_id("signin-user").send_keys(ACCOUNT)
            self.by_id("signin-password").send_keys(PASSWORD, Keys.ENTER)
        self.wait(lambda: self.by_id("view-ruleset").is_displayed() and self.editor_value() != "",
                  "the editor to be filled")
        self.wait_until_settled()

    def wait_until_settled(self):
        """No apply of an earlier case may still be waiting."""
        deadline = time.monotonic() + CONFIRM_SECONDS + 20
        while "seconds_left" in self.fetch("GET", "/api/ruleset")["body"]:
            self.assertLess(time.monotonic(), deadline, "an earlier apply never settled")
            time.sleep(0.5)

    def set_editor(self, text):
        """Replaces the editor's text the way typing does: with an input event."""
        self.browser.execute_script(
            """
            const area = document.getElementById("ruleset-text");
            area.value = arguments[0];
            area.dispatchEvent(new Event("input", {bubbles: true}));
            """,
            text,
        )

    def apply_and_wait_for_banner(self):
        self.by_id("apply").click()
        self.wait(lambda: "Keep it within" in self.text_of("banner-text"), "the confirmation countdown")

    def apply_time_ms(self):
        return self.browser.execute_script(
            """
            const applies = performance.getEntriesByType("resource")
              .filter((e) => new URL(e.name).pathname === "/api/apply");
            return applies.length ? applies[applies.length - 1].duration : null;
            """
        )

    def keep(self):
        self.by_id("keep").click()
        self.wait(lambda: "is kept" in self.text_of("banner-text"), "the banner to say the ruleset is kept")

    def apply_and_keep(self, text):
        self.set_editor(text)
        self.apply_and_wait_for_banner()
        self.keep()

    def history_entries(self):
        return json.loads(self.fetch("GET", "/api/history")["body"])["entries"]

    # Cases

    def test_0_answers_come_at_once_and_uncompressed(self):
        # A body held back by Nagle's algorithm costs the page ~40 ms per file
        # and per API call, and brotli at its slowest setting tens more; sent
        # at once and as it is, a small answer on loopback takes well under a
        # millisecond. Chromium asks for brotli, so the requests do too.
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        connection = http.client.HTTPSConnection("127.0.0.1", PORT, context=context)
        times = []
        try:
            for _ in range(30):
                started = time.perf_counter()
                connection.request("GET", "/style.css", headers={"Accept-Encoding": "gzip, deflate, br, zstd"})
                answer = connection.getresponse()
                answer.read()
                self.assertEqual(answer.status, 200)
                self.assertIsNone(answer.getheader("Content-Encoding"))
                times.append((time.perf_counter() - started) * 1000)
        finally:
            connection.close()
        self.assertLess(statistics.median(times), 20, f"answer times in ms: {sorted(times)}")

    def test_1_no_account_shows_how_to_make_one(self):
        self.stack.remove_account()
        try:
            self.browser.get(URL)
            self.wait(lambda: "No account exists yet" in self.browser.page_source, "the set-up page")
            self.assertIn("fenceloom-user add NAME", self.browser.find_element(By.TAG_NAME, "main").text)
            # Styled: the stylesheet is served even while every page is the set-up page.
            bar = self.browser.find_element(By.CSS_SELECTOR, "header.bar")
            self.assertEqual(bar.value_of_css_property("background-color"), "rgba(29, 42, 58, 1)")
            answer = self.fetch("GET", "/api/ruleset")
            self.assertEqual(answer["status"], 503)
            self.assertIn('"setup"', answer["body"])
            self.screenshot("no-account")
        finally:
            self.stack.add_account()
        # No restart: the next load finds the account and offers the sign-in.
        self.open_page()
        self.assertTrue(self.by_id("view-signin").is_displayed())

    def test_2_sign_in_load_time_and_sign_out(self):
        self.open_page()
        if not self.by_id("view-signin").is_displayed():
            self.by_id("sign-out").click()
            self.wait(lambda: self.by_id("view-signin").is_displayed(), "the sign-in form")
        self.by_id("signin-user").clear()
        self.by_id("signin-user").send_keys(ACCOUNT)
        self.by_id("signin-password").send_keys("not the password", Keys.ENTER)
        self.wait(lambda: self.text_of("signin-error") == "Wrong user name or password.", "the wrong-pair sentence")
        self.screenshot("sign-in-refused")

        self.by_id("signin-password").send_keys(PASSWORD, Keys.ENTER)
        self.wait(lambda: self.editor_value() != "", "the editor to be filled")
        with open(self.stack.live) as f:
            self.assertEqual(self.editor_value(), f.read())
        self.assertEqual(self.text_of("who"), ACCOUNT)
        # Keyboard: the editor has the focus, and Tab leads on to Apply.
        self.assertEqual(self.browser.switch_to.active_element.get_attribute("id"), "ruleset-text")
        self.browser.switch_to.active_element.send_keys(Keys.TAB)
        self.assertEqual(self.browser.switch_to.active_element.get_attribute("id"), "apply")
        self.screenshot("editor")

        # A reload continues the session; the time to a filled editor is the
        # page load a user waits for.
        loads = []
        for _ in range(5):
            self.browser.refresh()
            loads.append(self.wait(
                lambda: self.browser.execute_script(
                    "const m = performance.getEntriesByName('editor-ready'); return m.length ? m[0].startTime : null;"),
                "the editor-ready mark"))
        print(f"\npage load to a usable editor: median {statistics.median(loads):.0f} ms, "
              f"max {max(loads):.0f} ms over {len(loads)} loads", file=sys.stderr)
        self.assertLess(statistics.median(loads), 3000)

        self.by_id("sign-out").click()
        self.wait(lambda: self.by_id("view-signin").is_displayed(), "the sign-in form after signing out")
        self.assertEqual(self.fetch("GET", "/api/session")["status"], 401)

    def test_3_valid_ruleset_is_installed_and_kept(self):
        self.signed_in()
        text = ruleset('tcp dport 22 accept comment "first"', 'tcp dport 2222 accept comment "kept"')
        self.set_editor(text)
        self.apply_and_wait_for_banner()
        print(f"\napply over HTTPS as the browser saw it: {self.apply_time_ms():.0f} ms", file=sys.stderr)
        self.screenshot("pending")
        self.assertIn('comment "kept"', nft_ruleset())
        self.keep()
        self.screenshot("kept")
        # Past the window the new ruleset is still there.
        time.sleep(CONFIRM_SECONDS + 1)
        self.assertIn('comment "kept"', nft_ruleset())
        self.assertEqual(self.history_entries()[0]["outcome"], "confirmed")
        self.assertEqual(self.editor_value(), text)

    def test_4_refused_ruleset_marks_the_line_nft_names(self):
        self.signed_in()
        before = nft_ruleset()
        broken = ruleset("tcp dport 22 accept", "tcp dprt 8080 accept", "tcp dport 443 accept")
        self.set_editor(broken)
        self.by_id("apply").click()
        self.wait(lambda: self.browser.find_elements(By.CSS_SELECTOR, "#problems li"), "the list of nft's complaints")
        self.screenshot("refused")
        # The typo is on line 6; nft names that line and the word, and the
        # page marks that line, and only it, in the gutter and behind the text.
        marked = self.browser.execute_script(
            "return [...document.querySelectorAll('#gutter div')].flatMap((d, i) => "
            "d.classList.contains('marked') ? [i + 1] : []);")
        self.assertEqual(marked, [6])
        line = self.browser.find_element(By.CSS_SELECTOR, "#backdrop .b-line.marked")
        self.assertEqual(line.find_element(By.TAG_NAME, "mark").get_attribute("textContent"), "dprt")
        message = line.get_attribute("data-message")
        self.assertIn("syntax error", message)
        self.assertIn(message, self.browser.execute_script(
            "return document.getElementById('nft-output-text').textContent"))
        self.assertTrue(self.text_of("problems").startswith("Line 6"))
        self.assertEqual(self.text_of("ruleset-message"), "nft refused the ruleset.")
        # Nothing else changed: the text is as typed, the firewall as it was.
        self.assertEqual(self.editor_value(), broken)
        self.assertEqual(nft_ruleset(), before)
        self.assertEqual(self.history_entries()[0]["outcome"], "refused")
        # The complaint leads to the place in the text.
        self.browser.find_element(By.CSS_SELECTOR, "#problems button").click()
        start, end = self.browser.execute_script(
            "const a = document.getElementById('ruleset-text'); return [a.selectionStart, a.selectionEnd];")
        self.assertEqual(self.browser.switch_to.active_element.get_attribute("id"), "ruleset-text")
        self.assertEqual(broken[start:end], "dprt")

    def test_5_window_runs_out_and_the_previous_ruleset_returns(self):
        self.signed_in()
        with open(self.stack.live) as f:
            previous_text = f.read()
        self.by_id("revert").click()
        self.wait(lambda: self.editor_value() == previous_text, "the live ruleset in the editor")
        previous_nft = nft_ruleset()
        # Typed by keyboard, applied with Ctrl+Enter.
        area = self.by_id("ruleset-text")
        area.click()
        area.send_keys(Keys.CONTROL, Keys.END)
        area.send_keys('table inet extra {\n  chain output {\n    type filter hook output priority 0;\n  }\n}\n')
        area.send_keys(Keys.CONTROL, Keys.ENTER)
        self.wait(lambda: "Keep it within" in self.text_of("banner-text"), "the confirmation countdown")
        self.assertIn("table inet extra", nft_ruleset())
        self.wait(lambda: "the previous ruleset was put back" in self.text_of("banner-text"),
                  "the rollback message", seconds=CONFIRM_SECONDS + 20)
        self.screenshot("rolled-back")
        self.assertEqual(self.editor_value(), previous_text)
        self.assertEqual(nft_ruleset(), previous_nft)
        self.assertEqual(self.history_entries()[0]["outcome"], "rolled_back")

    def test_6_restore_from_history_shows_the_diff_and_installs_it(self):
        self.signed_in()
        base = ruleset('tcp dport 22 accept comment "first"')
        old = ruleset('tcp dport 22 accept comment "first"', 'tcp dport 25 accept comment "restore me"')
        self.apply_and_keep(base)
        self.apply_and_keep(old)
        self.apply_and_keep(ruleset('tcp dport 22 accept comment "first"', 'udp dport 53 accept comment "newer"'))
        old_id = self.history_entries()[1]["id"]

        self.by_id("nav-history").click()
        self.wait(lambda: len(self.browser.find_elements(By.CSS_SELECTOR, "#history-rows tr")) >= 2,
                  "the history list")
        rows = self.browser.find_elements(By.CSS_SELECTOR, "#history-rows tr")
        self.assertTrue(rows[0].text.startswith(f"#{old_id + 1}"), "newest first")
        self.screenshot("history")
        self.browser.find_element(By.CSS_SELECTOR, f'a[href="#history/{old_id}"]').click()
        self.wait(lambda: self.browser.find_elements(By.CSS_SELECTOR, "#diff .d-add"), "the diff")
        added = [e.text for e in self.browser.find_elements(By.CSS_SELECTOR, "#diff .d-add .d-text")]
        self.assertEqual(added, ['    tcp dport 25 accept comment "restore me"'])
        self.assertTrue(self.browser.find_elements(By.CSS_SELECTOR, "#diff .d-same"))
        self.screenshot("history-entry")

        self.by_id("restore").click()
        self.wait(lambda: "Keep it within" in self.text_of("banner-text"), "the countdown after Restore")
        self.assertTrue(self.by_id("view-ruleset").is_displayed())
        self.assertEqual(self.editor_value(), old)
        self.screenshot("restore-pending")
        self.keep()
        self.assertIn('comment "restore me"', nft_ruleset())
        self.assertNotIn('comment "newer"', nft_ruleset())
        newest = self.history_entries()[0]
        self.assertEqual((newest["outcome"], newest.get("restored_from")), ("confirmed", old_id))

    def test_7_narrow_screen_keeps_everything_reachable(self):
        self.signed_in()
        self.browser.set_window_size(390, 844)
        try:
            self.open_page("#ruleset")
            self.wait(lambda: self.by_id("apply").is_displayed(), "the editor on a narrow screen")
            page_width = self.browser.execute_script("return document.documentElement.scrollWidth")
            self.assertLessEqual(page_width, 390, "the page scrolls sideways")
            self.screenshot("narrow-editor")
        finally:
            self.browser.set_window_size(1200, 900)

    def test_8_diff_is_a_shortest_edit_script(self):
        self.signed_in()
        rng = random.Random(1969)
        pairs = [("", ""), ("", "a\n"), ("a\nb\n", ""), ("a\nb\nc\n", "a\nc\n"), ("x\n", "x"),
                 ("a\nb\nc\nd\n", "d\nc\nb\na\n")]
        for _ in range(200):
            pairs.append(tuple("".join(rng.choice("abc") + "\n" for _ in range(rng.randrange(12)))
                               for _ in range(2)))
        results = self.browser.execute_async_script(
            """
            const [pairs, done] = arguments;
            import("/diff.js").then(({diffLines}) => done(pairs.map(([a, b]) => diffLines(a, b))));
            """,
            pairs,
        )
        for (a, b), ops in zip(pairs, results):
            with self.subTest(a=a, b=b):
                old = [op["text"] for op in ops if op["kind"] != "add"]
                new = [op["text"] for op in ops if op["kind"] != "del"]
                a_lines = a.split("\n")[:-1] if a.endswith("\n") else a.split("\n") if a else []
                b_lines = b.split("\n")[:-1] if b.endswith("\n") else b.split("\n") if b else []
                self.assertEqual(old, a_lines)
                self.assertEqual(new, b_lines)
                same = sum(1 for op in ops if op["kind"] == "same")
                self.assertEqual(same, lcs_length(a_lines, b_lines))

    def test_9_throttled_sign_in_says_how_long_to_wait(self):
        self.open_page()
        if not self.by_id("view-signin").is_displayed():
            self.by_id("sign-out").click()
            self.wait(lambda: self.by_id("view-signin").is_displayed(), "the sign-in form")
        self.by_id("signin-user").clear()
        self.by_id("signin-user").send_keys(ACCOUNT)
        password = self.by_id("signin-password")
        submit = self.by_id("signin-submit")
        said = ""
        for _ in range(12):
            password.clear()
            password.send_keys("a wrong guess", Keys.ENTER)
            self.wait(lambda: submit.is_enabled() or "wait" in submit.text, "an answer to the sign-in")
            self.wait(lambda: self.text_of("signin-error") != "", "a sentence about the sign-in")
            said = self.text_of("signin-error")
            if said.startswith("Too many"):
                break
        self.assertRegex(said, r"^Too many failed sign-ins; try again in \d+ seconds?\.$")
        self.assertFalse(submit.is_enabled())
        self.assertRegex(submit.text, r"wait \d+ s")
        self.screenshot("sign-in-throttled")
        # The button comes back when the server's wait is over, and the
        # right password then works.
        self.wait(lambda: submit.is_enabled(), "the sign-in button to come back", seconds=70)
        password.clear()
        password.send_keys(PASSWORD, Keys.ENTER)
        self.wait(lambda: self.by_id("view-ruleset").is_displayed() and self.editor_value() != "",
                  "the editor after a throttled wait")


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--supervisor", required=True)
    parser.add_argument("--web", required=True)
    parser.add_argument("--user-tool", required=True)
    parser.add_argument("--html", required=True)
    parser.add_argument("--screenshots", required=True)
    ARGS, rest = parser.parse_known_args()
    if os.environ.get(NAMESPACE_MARK) != "1":
        if os.geteuid() != 0:
            sys.exit("the browser test needs root: it makes namespaces and runs the supervisor")
        enter_namespace()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
