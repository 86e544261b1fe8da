#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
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
import contextlib
import http.client
import json
import os
import grp
import pwd
import random
import re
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
# Another admin, who works through the API while the page looks on.
OTHER = "bob"
# Long enough to look at a cut-off page before its window ends.
CONFIRM_SECONDS = 10
WIDE = (1366, 900)
NARROW = (390, 844)
CHROMEDRIVER = "/usr/bin/chromedriver"
NFT = "/usr/sbin/nft"
# The root listing step a path unit runs on a host with systemd; here the
# test runs it when a case needs a listing.
LIST_KERNEL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "deploy", "list-kernel.sh")

ARGS = argparse.Namespace()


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

# A sentence that counts the seconds left until the window ends.
COUNTDOWN = re.compile(r"\(in (\d+) s\)|within (\d+) s")

# Run before the page's own scripts: this browser's clock, shifted by the
# number of ms put in for %d.
SHIFTED_CLOCK = """
(() => {
  const shift = %d;
  const Real = Date;
  class Shifted extends Real {
    constructor(...args) {
      super(...(args.length > 0 ? args : [Real.now() + shift]));
    }
    static now() {
      return Real.now() + shift;
    }
  }
  window.Date = Shifted;
})();
"""


def enter_namespace():
    """Runs this script again inside fresh namespaces (root only)."""
    env = dict(os.environ, **{NAMESPACE_MARK: "1"})
    command = ["unshare", "--mount", "--net", "--pid", "--fork", "--kill-child", "--mount-proc", "--"]
    command += [sys.executable, os.path.abspath(__file__), *sys.argv[1:]]
    os.execvpe("unshare", command, env)


def run(command, stdin=None, check=True):
    result = subprocess.run(command, input=stdin, capture_output=True, text=True, check=False)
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
        for dirpath, _dirnames, filenames in os.walk(self.path("html")):
            os.chmod(dirpath, 0o755)
            for name in filenames:
                os.chmod(os.path.join(dirpath, name), 0o644)
        with open(self.live, "w", encoding="utf-8") as f:
            f.write(FIRST_RULESET)
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-days", "1", "-subj", "/CN=localhost", "-keyout", self.path("tls/k"), "-out", self.path("tls/c")])

        run(["ip", "link", "set", "lo", "up"])
        # This namespace's own /etc: the settings file goes into the upper
        # layer, the host's /etc stays as it is.
        run(["mount", "-t", "overlay", "overlay", "-o",
             f"lowerdir=/etc,upperdir={self.path('overlay/up')},workdir={self.path('overlay/work')}", "/etc"])
        with open("/etc/fenceloom", "w", encoding="utf-8") as f:
            f.write(self.settings())
        run([NFT, "-f", self.live])

        # The supervisor keeps a descriptor of the log of its own; it runs
        # until stop().
        with open(self.path("logs/supervisor.log"), "w", encoding="utf-8") as log:
            # pylint: disable-next=consider-using-with
            self.supervisor = subprocess.Popen([ARGS.supervisor], stdin=subprocess.DEVNULL,
                                               stdout=log, stderr=subprocess.STDOUT)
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
        with open(self.path("logs/supervisor.log"), encoding="utf-8") as f:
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

    def list_kernel(self):
        """The kernel's ruleset to run/kernel.json, of the web user's group."""
        run([LIST_KERNEL, self.path("run"), grp.getgrgid(pwd.getpwnam("nobody").pw_gid).gr_name])

    def add_account(self, name=ACCOUNT):
        run([ARGS.user_tool, "add", name], stdin=PASSWORD + "\n")

    def remove_account(self):
        run([ARGS.user_tool, "remove", ACCOUNT])

    def stop(self):
        # As a service manager stops the service: SIGTERM to the supervisor
        # and to the web server, which then sends its farewell request.
        pid = self.supervisor.pid
        with open(f"/proc/{pid}/task/{pid}/children", encoding="utf-8") as f:
            children = [int(child) for child in f.read().split()]
        self.supervisor.terminate()
        for child in children:
            os.kill(child, signal.SIGTERM)
        try:
            self.supervisor.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.supervisor.kill()


class ApiClient:
    """Another admin at work: signs in and calls the API over a new TLS
    connection for every request, as a script would."""

    def __init__(self, user):
        self.cookie = ""
        self.csrf = ""
        status, body, headers = self.request("POST", "/api/session", {"user": user, "password": PASSWORD})
        assert status == 200, (status, body)
        # Every cookie the sign-in sets (the session's and the device's), as a browser sends them back.
        self.cookie = "; ".join(cookie.split(";")[0] for cookie in headers.get_all("Set-Cookie"))
        self.csrf = body["csrf"]

    def request(self, method, path, body=None):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        connection = http.client.HTTPSConnection("127.0.0.1", PORT, context=context, timeout=30)
        headers = {"Content-Type": "application/json", "X-CSRF-Token": self.csrf}
        if self.cookie:
            headers["Cookie"] = self.cookie
        try:
            connection.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
            answer = connection.getresponse()
            data = answer.read()
            return answer.status, json.loads(data) if data else {}, answer.headers
        finally:
            connection.close()


def set_viewport(browser, width, height):
    """Gives the page width x height, narrower too than a window can be."""
    browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                            {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})


def start_browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--disable-quic",
                 "--no-first-run", "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--ignore-certificate-errors", f"--window-size={WIDE[0]},{WIDE[1]}",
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
        set_viewport(cls.browser, *WIDE)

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

    def screenshot(self, name, narrow=True):
        """The state as it is, at 1366x900 and (unless told not to) at 390x844."""
        self.browser.save_screenshot(os.path.join(ARGS.screenshots, f"{name}.png"))
        if not narrow:
            return
        set_viewport(self.browser, *NARROW)
        try:
            self.browser.execute_async_script("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")
            self.browser.save_screenshot(os.path.join(ARGS.screenshots, f"{name}-narrow.png"))
        finally:
            set_viewport(self.browser, *WIDE)

    def wait(self, condition, what, seconds=20):
        try:
            return WebDriverWait(self.browser, seconds, poll_frequency=0.05).until(lambda _: condition())
        except TimeoutException:
            raise self.failureException(f"waited {seconds} s for {what}") from None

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
                  or not self.by_id("view-entry").get_attribute("hidden")
                  or not self.by_id("view-running").get_attribute("hidden"), "a view to show")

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

    def signed_out(self):
        """Opens the page and signs out unless this browser already is."""
        self.open_page()
        if not self.by_id("view-signin").is_displayed():
            self.by_id("sign-out").click()
            self.wait(lambda: self.by_id("view-signin").is_displayed(), "the sign-in form")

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

    def load_breakdown(self):
        """Reloads the page and tells where the time to a filled editor went,
        in ms, as [part, ms] pairs in the order they happen: how long the
        page's connection took to open (0 when kept alive) and its TLS part,
        the server's time from the request's last byte to the answer's first,
        the moments from navigation start when the page had arrived, was
        parsed, its scripts were at hand and began to run, the same for every
        API call the load made, and what the editor took after that; and
        the API paths asked before the editor was ready."""
        self.browser.refresh()
        self.wait(lambda: self.browser.execute_script("return performance.getEntriesByName('editor-ready').length"),
                  "the editor-ready mark")
        return self.browser.execute_script(
            """
            const ready = performance.getEntriesByName("editor-ready")[0].startTime;
            const page = performance.getEntriesByType("navigation")[0];
            const resources = performance.getEntriesByType("resource").filter((e) => e.startTime < ready);
            const scripts = resources.filter((e) => /[.]js$/.test(e.name));
            const api = resources.filter((e) => e.name.includes("/api/"));
            const opening = (e) => e.connectEnd - e.connectStart;
            const run = performance.getEntriesByName("scripts-run")[0].startTime;
            const parts = [
              ["connect", opening(page)],
              ["tls", page.secureConnectionStart > 0 ? page.connectEnd - page.secureConnectionStart : 0],
              ["page server", page.responseStart - page.requestStart],
              ["page arrived", page.responseEnd],
              ["parsed", page.domInteractive],
              ["scripts at hand", Math.max(0, ...scripts.map((e) => e.responseEnd))],
              ["scripts run", run],
            ];
            for (const e of api) {
              const name = new URL(e.name).pathname;
              parts.push([`${name} sent`, e.startTime], [`${name} connect`, opening(e)],
                         [`${name} server`, e.responseStart - e.requestStart], [`${name} answered`, e.responseEnd]);
            }
            parts.push(["editor after scripts and answers", ready - Math.max(run, ...api.map((e) => e.responseEnd))]);
            parts.push(["ready", ready]);
            return [parts, api.map((e) => new URL(e.name).pathname)];
            """)

    def history_entries(self):
        return json.loads(self.fetch("GET", "/api/history")["body"])["entries"]

    def api(self, method, path):
        return json.loads(self.fetch(method, path)["body"])

    def record_announcements(self):
        """Keeps every sentence the live region says, in order."""
        self.browser.execute_script(
            """
            window.heard = [];
            const region = document.getElementById("announce");
            new MutationObserver(() => heard.push(region.textContent))
              .observe(region, {childList: true, characterData: true, subtree: true});
            """)

    def announcements(self):
        return self.browser.execute_script("return window.heard")

    def record_status(self):
        """Keeps every sentence the status bar shows, with when (ms)."""
        self.browser.execute_script(
            """
            window.shown = [];
            const text = document.getElementById("banner-text");
            new MutationObserver(() => shown.push([Date.now(), text.textContent]))
              .observe(text, {childList: true, characterData: true, subtree: true});
            """)

    def status_history(self):
        """[Date.now() in the page, sentence] for every time the status bar
        was written, as the page itself saw the time."""
        return self.browser.execute_script("return window.shown")

    def assert_no_time_left_shown_after(self, deadline):
        """Whenever the page wrote a number of seconds left until `deadline`
        (s since the epoch, on the server's clock, which is this one), more
        than that number less one were left: it never counted time that was
        gone, nor wrote any number once the deadline had passed. (A busy
        machine may draw late; what it then draws is counted anew.)"""
        for written, said in self.status_history():
            counted = COUNTDOWN.search(said)
            if counted:
                left = int(counted.group(1) or counted.group(2))
                self.assertLess(written, deadline * 1000 - (left - 1) * 1000,
                                f'"{said}" was written {(deadline * 1000 - written) / 1000:.2f} s before the deadline')

    @contextlib.contextmanager
    def before_every_load(self, script):
        """Runs `script` in every page this browser loads, before the page's own."""
        added = self.browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": script})
        try:
            yield
        finally:
            self.browser.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument",
                                         {"identifier": added["identifier"]})

    def banner(self):
        return self.text_of("banner-text") if self.by_id("banner").is_displayed() else ""

    # Cases

    def test_00_answers_come_at_once_and_uncompressed(self):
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
        # A delayed ACK holds every such answer 40 ms, so a median below 30 ms
        # tells the two apart even where a busy machine slows every answer.
        self.assertLess(statistics.median(times), 30, f"answer times in ms: {sorted(times)}")

    def test_01_no_account_shows_how_to_make_one(self):
        self.stack.remove_account()
        try:
            self.browser.get(URL)
            self.wait(lambda: "No account exists yet" in self.browser.page_source, "the set-up page")
            self.assertIn("fenceloom-user add NAME", self.browser.find_element(By.TAG_NAME, "main").text)
            # Styled: the stylesheet is served even while every page is the set-up page.
            header = self.browser.find_element(By.CSS_SELECTOR, "header.bar")
            self.assertEqual(header.value_of_css_property("background-color"), "rgba(29, 42, 58, 1)")
            answer = self.fetch("GET", "/api/ruleset")
            self.assertEqual(answer["status"], 503)
            self.assertIn('"setup"', answer["body"])
            self.screenshot("no-account")
        finally:
            self.stack.add_account()
        # No restart: the next load finds the account and offers the sign-in.
        self.open_page()
        self.assertTrue(self.by_id("view-signin").is_displayed())

    def test_02_sign_in_and_sign_out(self):
        self.signed_out()
        self.by_id("signin-user").clear()
        self.by_id("signin-user").send_keys(ACCOUNT)
        self.by_id("signin-password").send_keys("not the password", Keys.ENTER)
        self.wait(lambda: self.text_of("signin-error") == "Wrong user name or password.", "the wrong-pair sentence")
        self.screenshot("sign-in-refused")

        self.by_id("signin-password").send_keys(PASSWORD, Keys.ENTER)
        self.wait(lambda: self.editor_value() != "", "the editor to be filled")
        with open(self.stack.live, encoding="utf-8") as f:
            self.assertEqual(self.editor_value(), f.read())
        self.assertEqual(self.text_of("who"), ACCOUNT)
        # Keyboard: the editor has the focus, and Tab leads on to Apply.
        self.assertEqual(self.browser.switch_to.active_element.get_attribute("id"), "ruleset-text")
        self.browser.switch_to.active_element.send_keys(Keys.TAB)
        self.assertEqual(self.browser.switch_to.active_element.get_attribute("id"), "apply-comment")
        self.browser.switch_to.active_element.send_keys(Keys.TAB)
        self.assertEqual(self.browser.switch_to.active_element.get_attribute("id"), "apply")
        self.screenshot("editor")

        self.by_id("sign-out").click()
        self.wait(lambda: self.by_id("view-signin").is_displayed(), "the sign-in form after signing out")
        self.assertEqual(self.fetch("GET", "/api/session")["status"], 401)

    def test_02a_load_time_to_a_filled_editor(self):
        # A reload continues the session; the time to an editor holding the
        # live ruleset is the page load a user waits for. The figure is
        # printed for people to read; the bound only catches a page that
        # hangs, since a busy machine may take any time short of that.
        self.signed_in()
        loads = []
        for _ in range(5):
            parts, asked = self.load_breakdown()
            # The page came holding the answers: nothing is asked again
            # before the editor is filled.
            self.assertEqual(asked, [])
            loads.append(dict(parts))
        names = [name for name, _ in parts]
        medians = {name: statistics.median(load[name] for load in loads) for name in names}
        with open("/proc/loadavg", encoding="utf-8") as f:
            load_average = f.read().split()[0]
        shown = " | ".join(f"{name} {medians[name]:.1f}" for name in names if name != "ready")
        print(f"\npage load to a filled editor: median {medians['ready']:.0f} ms "
              f"(max {max(load['ready'] for load in loads):.0f}) over {len(loads)} loads at load {load_average}; "
              f"medians in ms: {shown}", file=sys.stderr)
        self.assertLess(medians["ready"], 3000)
        with open(self.stack.live, encoding="utf-8") as f:
            self.assertEqual(self.editor_value(), f.read())
        # A reload takes the scripts and the style from the browser's cache.
        fetched = self.browser.execute_script(
            "return performance.getEntriesByType('resource').filter((e) => /[.](js|css)$/.test(e.name)"
            " && e.transferSize > 0).map((e) => e.name)")
        self.assertEqual(fetched, [])

    def test_03_valid_ruleset_is_installed_and_kept(self):
        self.signed_in()
        text = ruleset('tcp dport 22 accept comment "first"', 'tcp dport 2222 accept comment "kept"')
        self.set_editor(text)
        self.apply_and_wait_for_banner()
        print(f"\napply over HTTPS as the browser saw it: {self.apply_time_ms():.0f} ms", file=sys.stderr)
        self.screenshot("pending")
        self.assertIn('comment "kept"', nft_ruleset())
        self.assertRegex(self.browser.title, r"^\d+ s to keep · ")
        # Installed, the text is the live one, not yet kept: the editor does
        # not call it "not applied" until the admin edits it further.
        self.assertFalse(self.by_id("edited").is_displayed())
        self.set_editor(text + "# further\n")
        self.assertEqual(self.text_of("edited"), "Edited, not applied")
        self.set_editor(text)
        self.assertFalse(self.by_id("edited").is_displayed())
        self.keep()
        self.screenshot("kept")
        # Keep has gone from view; the focus went back to the text, the
        # title stopped counting, and nothing still asks to keep it.
        self.assertEqual(self.browser.switch_to.active_element.get_attribute("id"), "ruleset-text")
        self.assertNotIn("s to keep", self.browser.title)
        self.assertFalse(self.by_id("keep").is_displayed())
        self.assertNotIn("Keep it", self.browser.find_element(By.TAG_NAME, "body").text)
        # Past the window the new ruleset is still there.
        time.sleep(CONFIRM_SECONDS + 1)
        self.assertIn('comment "kept"', nft_ruleset())
        self.assertEqual(self.history_entries()[0]["outcome"], "confirmed")
        self.assertEqual(self.editor_value(), text)

    def test_04_refused_ruleset_marks_the_line_nft_names(self):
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
            "return [...document.querySelectorAll('#gutter-rows div')].flatMap((d) => "
            "d.classList.contains('marked') ? [Number(d.textContent)] : []);")
        self.assertEqual(marked, [6])
        line = self.browser.find_element(By.CSS_SELECTOR, "#backdrop .b-line.marked")
        self.assertEqual(line.find_element(By.TAG_NAME, "mark").get_attribute("textContent"), "dprt")
        message = line.get_attribute("data-message")
        self.assertIn("syntax error", message)
        self.assertIn(message, self.browser.execute_script(
            "return document.getElementById('nft-output-text').textContent"))
        self.assertTrue(self.text_of("problems").startswith("Line 6"))
        # One sentence says where things stand; an earlier "kept" is gone.
        self.assertEqual(self.text_of("banner-text"),
                         "nft refused the ruleset. Nothing was installed. The lines it named are marked.")
        # nft's complaints, and Apply to try again, are in sight at 1366x900
        # without scrolling.
        for element in (self.browser.find_element(By.CSS_SELECTOR, "#problems li"), self.by_id("apply")):
            bottom, height, scrolled = self.browser.execute_script(
                "const r = arguments[0].getBoundingClientRect(); return [r.bottom, innerHeight, scrollY];", element)
            self.assertEqual(scrolled, 0)
            self.assertLessEqual(bottom, height)
        # nft's own words name the line, not the server's scratch file.
        said = self.browser.execute_script("return document.getElementById('nft-output-text').textContent")
        self.assertIn("line 6, columns 9-12:", said)
        self.assertNotIn("candidate.nft", said)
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

    def test_05_window_runs_out_and_the_previous_ruleset_returns(self):
        self.signed_in()
        with open(self.stack.live, encoding="utf-8") as f:
            previous_text = f.read()
        self.by_id("revert").click()
        self.wait(lambda: self.editor_value() == previous_text, "the live ruleset in the editor")
        previous_nft = nft_ruleset()
        self.record_announcements()
        self.record_status()
        # Typed by keyboard, applied with Ctrl+Enter.
        area = self.by_id("ruleset-text")
        area.click()
        area.send_keys(Keys.CONTROL, Keys.END)
        area.send_keys('table inet extra {\n  chain output {\n    type filter hook output priority 0;\n  }\n}\n')
        area.send_keys(Keys.CONTROL, Keys.ENTER)
        self.wait(lambda: "Keep it within" in self.text_of("banner-text"), "the confirmation countdown")
        self.assertIn("table inet extra", nft_ruleset())
        deadline = self.api("GET", "/api/ruleset")["pending"]["confirm_by"]
        self.wait(lambda: "the host put the previous ruleset back" in self.text_of("banner-text"),
                  "the rollback message", seconds=CONFIRM_SECONDS + 20)
        self.screenshot("rolled-back")
        self.assert_no_time_left_shown_after(deadline)
        # Heard at the start, near the end, and at the outcome.
        heard = self.announcements()
        self.assertTrue(any("Keep it within" in said for said in heard), heard)
        self.assertTrue(any(re.fullmatch(r"[1-5] seconds left to keep apply \d+\.", said) for said in heard), heard)
        self.assertIn("put the previous ruleset back", heard[-1])
        # The editor followed the live ruleset back, so nothing is marked
        # as edited; editing again ends the news of the rollback.
        self.assertEqual(self.editor_value(), previous_text)
        self.assertFalse(self.by_id("edited").is_displayed())
        self.assertEqual(nft_ruleset(), previous_nft)
        self.assertEqual(self.history_entries()[0]["outcome"], "rolled_back")
        area.send_keys("#")
        self.assertEqual(self.banner(), "")
        self.assertTrue(self.by_id("edited").is_displayed())

    def test_06_restore_from_history_shows_the_diff_and_installs_it(self):
        self.signed_in()
        base = ruleset('tcp dport 22 accept comment "first"')
        old = ruleset('tcp dport 22 accept comment "first"', 'tcp dport 25 accept comment "restore me"')
        self.apply_and_keep(base)
        self.apply_and_keep(old)
        self.apply_and_keep(ruleset('tcp dport 22 accept comment "first"', 'udp dport 53 accept comment "newer"'))
        old_id = self.history_entries()[1]["id"]

        # "Apply n is kept." belongs to the editor, where it was said.
        self.assertIn("is kept", self.banner())
        self.by_id("nav-history").click()
        self.wait(lambda: len(self.browser.find_elements(By.CSS_SELECTOR, "#history-rows tr")) >= 2,
                  "the history list")
        self.assertEqual(self.banner(), "")
        # A poll may draw the list again at any moment; the row is read in one go.
        first = self.browser.execute_script("return document.querySelector('#history-rows tr').innerText")
        self.assertTrue(first.startswith(f"{old_id + 1}"), "newest first")
        self.screenshot("history")
        self.browser.execute_script(f"document.querySelector('a[href=\"#history/{old_id}\"]').click()")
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
        # The countdown follows the admin to the history and is kept from
        # there; what Keep leaves said stays with that view, not the next.
        self.by_id("nav-history").click()
        self.wait(lambda: self.by_id("view-history").is_displayed(), "the history list")
        self.assertIn("Keep it within", self.banner())
        self.keep()
        self.wait(lambda: "waiting to be kept" not in self.text_of("history-rows"), "the list to show the keep")
        self.screenshot("kept-from-history")
        self.browser.execute_script(f"document.querySelector('a[href=\"#history/{old_id}\"]').click()")
        self.wait(lambda: self.text_of("entry-title") == f"Apply {old_id}", "another entry")
        self.assertEqual(self.banner(), "")
        self.screenshot("entry-after-keep")
        self.assertIn('comment "restore me"', nft_ruleset())
        self.assertNotIn('comment "newer"', nft_ruleset())
        newest = self.history_entries()[0]
        self.assertEqual((newest["outcome"], newest.get("restored_from")), ("confirmed", old_id))

    def test_07_narrow_screen_keeps_everything_reachable(self):
        self.signed_in()
        set_viewport(self.browser, *NARROW)
        try:
            self.open_page("#ruleset")
            self.wait(lambda: self.by_id("apply").is_displayed(), "the editor on a narrow screen")
            page_width = self.browser.execute_script("return document.documentElement.scrollWidth")
            self.assertLessEqual(page_width, 390, "the page scrolls sideways")
            self.screenshot("narrow-editor")
        finally:
            set_viewport(self.browser, *WIDE)

    def test_08_diff_is_a_shortest_edit_script(self):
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

    def test_09_history_compares_with_the_ruleset_each_apply_replaced(self):
        self.signed_in()
        kept = ruleset('tcp dport 22 accept comment "first"', 'tcp dport 80 accept comment "kept"')
        self.apply_and_keep(kept)
        kept_id = self.history_entries()[0]["id"]
        # An apply that never stayed live: put back when its window ran out.
        self.set_editor(kept + "table inet never { }\n")
        self.apply_and_wait_for_banner()
        self.wait(lambda: "put the previous ruleset back" in self.banner(), "the rollback",
                  seconds=CONFIRM_SECONDS + 20)
        newer = ruleset('tcp dport 22 accept comment "first"', 'tcp dport 80 accept comment "kept"',
                        'tcp dport 443 accept comment "newer"')
        self.apply_and_keep(newer)
        newer_id = self.history_entries()[0]["id"]

        self.open_page(f"#history/{newer_id}")
        self.wait(lambda: self.browser.find_elements(By.CSS_SELECTOR, "#diff .d-line"), "the diff")
        added = [e.text for e in self.browser.find_elements(By.CSS_SELECTOR, "#diff .d-add .d-text")]
        removed = [e.text for e in self.browser.find_elements(By.CSS_SELECTOR, "#diff .d-del .d-text")]
        self.assertEqual((added, removed), (['    tcp dport 443 accept comment "newer"'], []))
        self.assertIn(f"apply {kept_id}, which it replaced", self.text_of("diff-title"))
        self.assertEqual(self.text_of("diff-summary"), "1 line added, 0 lines removed.")
        self.assertIn("live now", self.text_of("entry-meta"))
        self.screenshot("history-entry-replaced")

        self.by_id("nav-history").click()
        self.wait(lambda: self.browser.find_elements(By.CSS_SELECTOR, "#history-rows tr.live"), "the live row")
        live = self.browser.find_elements(By.CSS_SELECTOR, "#history-rows tr.live")
        self.assertEqual([row.text.split()[0] for row in live], [str(newer_id)])
        # The ruleset found before the first apply is the oldest entry, and
        # can be restored.
        while self.by_id("history-more").is_displayed():
            shown = len(self.browser.find_elements(By.CSS_SELECTOR, "#history-rows tr"))
            self.by_id("history-more").click()
            self.wait(lambda: len(self.browser.find_elements(By.CSS_SELECTOR, "#history-rows tr")) > shown,
                      "older entries")
        # Read in one step: a poll may draw the list again between finding
        # the row and reading it.
        oldest = self.browser.execute_script("return document.querySelector('#history-rows tr:last-child').innerText")
        self.assertIn("found before the first apply", oldest)
        self.screenshot("history")
        # A poll may draw the list again at any moment; the click finds the row anew.
        self.browser.execute_script("document.querySelector('#history-rows tr:last-child a').click()")
        self.wait(lambda: self.text_of("entry-title") == "The ruleset found before the first apply", "the baseline")
        self.wait(lambda: self.by_id("entry-text").is_displayed(), "the baseline's text")
        self.assertEqual(self.browser.execute_script("return document.getElementById('entry-text').textContent"),
                         FIRST_RULESET)
        self.assertTrue(self.by_id("restore").is_displayed())
        self.screenshot("history-baseline")

    def test_10_refused_entry_shows_nft_output_and_offers_no_restore(self):
        self.signed_in()
        self.set_editor(ruleset("tcp dport 22 accept", "tcp dprt 8080 accept"))
        self.by_id("apply").click()
        self.wait(lambda: self.browser.find_elements(By.CSS_SELECTOR, "#problems li"), "the refusal")
        self.open_page(f"#history/{self.history_entries()[0]['id']}")
        self.wait(lambda: self.by_id("entry-output").is_displayed(), "nft's output")
        output = self.by_id("entry-output-text")
        self.assertEqual(output.tag_name, "pre")
        self.assertRegex(output.text, r"^line 6, columns 9-12: Error: syntax error")
        self.assertIn("^^^^", output.text)
        self.assertNotIn("candidate.nft", output.text)
        self.assertFalse(self.by_id("restore").is_displayed())
        # The editor's refusal is not told here, where no line is marked.
        self.assertNotIn("marked", self.banner())
        self.screenshot("history-refused")

    def test_11_cut_off_page_says_so_and_never_counts_down_late(self):
        self.signed_in()
        self.apply_and_keep(FIRST_RULESET)
        before = nft_ruleset()
        # Drops this page's port both ways: the apply's own answer is held
        # back until the host puts the previous ruleset back.
        self.set_editor(ruleset('tcp dport 22 accept comment "first"', f"tcp dport {PORT} drop",
                                f"tcp sport {PORT} drop"))
        self.record_status()
        # The apply's answer, when it comes at last, names the deadline.
        self.browser.execute_script(
            """
            const real = window.fetch;
            window.fetch = async (path, init) => {
              const answer = await real(path, init);
              if (path === "/api/apply") answer.clone().json().then((data) => { window.applyAnswer = data; });
              return answer;
            };
            """)
        pressed = time.monotonic()
        self.by_id("apply").click()
        time.sleep(max(0.0, pressed + 5 - time.monotonic()))
        said = self.banner()
        self.assertIn("may have cut this page's connection", said)
        self.assertRegex(said, r"puts the previous ruleset back when the time to keep it runs out, "
                               r"at \d\d:\d\d:\d\d at the earliest \(in \d+ s\)")
        self.assertFalse(self.by_id("keep").is_displayed())
        self.assertRegex(self.browser.title, r"^put back in \d+ s\? · ")
        # The text in the editor is the one on its way: not "not applied".
        sent = self.editor_value()
        self.assertFalse(self.by_id("edited").is_displayed())
        self.screenshot("lockout-no-answer")
        self.wait(lambda: "was not kept" in self.banner(), "the outcome after the deadline",
                  seconds=CONFIRM_SECONDS + 60)
        self.assertIn("the host put the previous ruleset back", self.banner())
        self.assertGreater(time.monotonic() - pressed, CONFIRM_SECONDS)
        self.screenshot("lockout-put-back")
        # However late the apply's answer comes, it starts no countdown, and
        # the editor keeps the text that was put back, marked as not live.
        self.wait(lambda: self.by_id("apply").is_enabled(), "the apply's late answer", seconds=30)
        # Once the window could have ended, the page said what the host does,
        # not how long is left.
        self.assert_no_time_left_shown_after(self.browser.execute_script("return window.applyAnswer.confirm_by"))
        self.assertTrue([said for _, said in self.status_history() if "the time to keep it has run out" in said])
        # A poll after it finds the previous ruleset live again.
        time.sleep(3.5)
        self.assertIn("was not kept", self.banner())
        self.assertFalse([said for _, said in self.status_history() if "Keep it within" in said])
        self.assertEqual(self.editor_value(), sent)
        self.assertEqual(self.text_of("edited"), "Edited, not applied")
        self.assertEqual(nft_ruleset(), before)
        self.assertEqual(self.history_entries()[0]["outcome"], "rolled_back")

    def test_12_keep_that_cannot_open_a_new_connection_is_told(self):
        self.signed_in()
        before = nft_ruleset()
        # Answers on open connections still flow; new connections to the
        # page do not, so Keep, which needs one, cannot get through.
        self.set_editor(ruleset('tcp dport 22 accept comment "first"', f"tcp dport {PORT} ct state new drop"))
        self.apply_and_wait_for_banner()
        self.by_id("keep").click()
        self.wait(lambda: "new connection" in self.banner(), "the sentence about a new connection", seconds=8)
        self.screenshot("keep-no-new-connection")
        self.wait(lambda: "was not kept" in self.banner(), "the outcome", seconds=CONFIRM_SECONDS + 60)
        self.assertEqual(nft_ruleset(), before)

    def test_13_keep_over_an_old_connection_is_tried_once_more(self):
        # The server refuses a confirmation that arrives over a connection
        # older than the apply; the page stands in such refusals here. A real
        # refusal also closes every idle connection from before the apply, so
        # that the page's second try has to open a new one; a stand-in closes
        # nothing. So no connection from before the apply may outlive its
        # answer, which closes the idle ones: the apply goes out while
        # nothing else is on its way, and nothing else goes out until its
        # answer is in.
        stand_in = """
            const real = window.fetch;
            window.refusals = 0;
            window.confirms = 0;
            window.onTheirWay = 0;
            let applying = Promise.resolve();
            window.fetch = async (path, init) => {
              if (path === "/api/confirm" && (confirms++, refusals-- > 0)) {
                const body = JSON.stringify({error: "Confirm over a new connection.", reason: "new-connection"});
                return new Response(body, {status: 409, headers: {"Content-Type": "application/json"}});
              }
              if (path !== "/api/apply") await applying;
              onTheirWay++;
              const answer = real(path, init);
              if (path === "/api/apply") applying = answer.then(() => {}, () => {});
              try {
                return await answer;
              } finally {
                onTheirWay--;
              }
            };
        """
        cases = [(1, "is kept", 2), (2, "could not get through over a new connection", 2)]
        with self.before_every_load(stand_in):
            for refusals, expected, tries in cases:
                with self.subTest(refusals=refusals):
                    self.signed_in()
                    self.set_editor(ruleset('tcp dport 22 accept comment "first"', f'udp dport {refusals} accept'))
                    self.wait(lambda: self.browser.execute_script(
                        "if (onTheirWay > 0) return false; document.getElementById('apply').click(); return true;"),
                        "a moment when no request is on its way, to apply")
                    self.wait(lambda: "Keep it within" in self.banner(), "the confirmation countdown")
                    self.browser.execute_script("window.refusals = arguments[0]", refusals)
                    self.by_id("keep").click()
                    self.wait(lambda expected=expected: expected in self.banner(), expected)
                    self.assertEqual(self.browser.execute_script("return window.confirms"), tries)
                    if refusals == 2:
                        self.screenshot("keep-refused-twice")
                        # Still counting, and Keep can be tried again.
                        self.assertIn("Keep it within", self.banner())
                        self.keep()
        self.browser.refresh()

    def test_14_other_admins_apply_keep_and_rollback_show_here(self):
        self.signed_in()
        if OTHER not in run([ARGS.user_tool, "list"]).stdout.split():
            self.stack.add_account(OTHER)
        other = ApiClient(OTHER)
        first = ruleset('tcp dport 22 accept comment "first"', 'tcp dport 8443 accept comment "bob"')
        status, answer, _ = other.request("POST", "/api/apply", {"text": first})
        self.assertEqual(status, 200, answer)
        self.wait(lambda: f"Apply {answer['id']} by {OTHER} is installed. Keep it within" in self.banner(),
                  "the other admin's countdown", seconds=8)
        self.screenshot("other-admin-pending")
        status, kept, _ = other.request("POST", "/api/confirm", {"id": answer["id"]})
        self.assertEqual(status, 200, kept)
        self.wait(lambda: self.banner() == f"Apply {answer['id']} by {OTHER} is kept.", "the keep, seen here",
                  seconds=8)
        self.assertFalse(self.by_id("keep").is_displayed())
        # The editor had no edits, so it follows the live ruleset.
        self.wait(lambda: self.editor_value() == first, "the editor to follow", seconds=8)
        # News of another admin's apply is not taken away by a keystroke.
        self.set_editor(first + "# mine\n")
        self.assertEqual(self.banner(), f"Apply {answer['id']} by {OTHER} is kept.")
        self.set_editor(first)

        status, second, _ = other.request("POST", "/api/apply", {"text": FIRST_RULESET})
        self.assertEqual(status, 200, second)
        self.wait(lambda: f"Apply {second['id']} by {OTHER} is installed" in self.banner(), "the second countdown",
                  seconds=8)
        self.wait(lambda: f"Apply {second['id']} by {OTHER} was not kept" in self.banner(), "the rollback, seen here",
                  seconds=CONFIRM_SECONDS + 20)
        self.assertEqual(self.editor_value(), first)

    def test_15_unsaved_edits_are_marked_and_asked_about(self):
        self.signed_in()
        live = self.editor_value()
        self.assertFalse(self.by_id("edited").is_displayed())
        leaving = """
            const event = new Event("beforeunload", {cancelable: true});
            window.dispatchEvent(event);
            return event.defaultPrevented;
        """
        self.assertFalse(self.browser.execute_script(leaving))
        self.set_editor(live + "# not applied yet\n")
        self.assertEqual(self.text_of("edited"), "Edited, not applied")
        self.assertTrue(self.browser.execute_script(leaving))

        self.by_id("sign-out").click()
        self.wait(lambda: self.by_id("ask").is_displayed(), "the question before signing out")
        self.assertEqual(self.text_of("ask-title"), "Sign out and lose your edits?")
        self.screenshot("ask-sign-out", narrow=False)
        self.by_id("ask-stay").click()
        self.assertTrue(self.by_id("view-ruleset").is_displayed())
        self.assertEqual(self.editor_value(), live + "# not applied yet\n")

        self.by_id("revert").click()
        self.wait(lambda: self.by_id("ask").is_displayed(), "the question before reloading")
        self.by_id("ask-go").click()
        self.wait(lambda: self.editor_value() == live, "the live ruleset back")
        self.assertFalse(self.by_id("edited").is_displayed())

    def test_16_editor_colours_outline_and_long_lines(self):
        self.signed_in()
        text = (
            "define web = 1969\n"
            "table inet filter { # the only table\n"
            "  chain input {\n"
            "    type filter hook input priority 0; policy accept;\n"
            '    tcp dport $web accept comment "page"\n'
            f"    # {'x' * 400}\n"
            "  }\n"
            "}\n"
        )
        self.set_editor(text)
        # Every backdrop line holds exactly the text's line, so that what is
        # seen is what is typed, column for column.
        rows = self.browser.execute_script(
            "return [...document.querySelectorAll('#backdrop .b-line')].map((r) => r.textContent)")
        self.assertEqual(rows, text.split("\n"))
        coloured = self.browser.execute_script(
            """
            const out = {};
            for (const span of document.querySelectorAll("#backdrop span")) {
              (out[span.className] = out[span.className] || []).push(span.textContent);
            }
            return out;
            """)
        for kind, word in [("t-comment", "# the only table"), ("t-string", '"page"'), ("t-var", "$web"),
                           ("t-num", "1969"), ("t-key", "table"), ("t-verdict", "accept")]:
            with self.subTest(kind=kind):
                self.assertIn(word, [piece.strip() for piece in coloured.get(kind, [])])

        outline = "return [...document.querySelectorAll('#outline li')].map((li) => li.textContent)"
        self.wait(lambda: self.browser.execute_script(outline) == ["table inet filter",
                                                                   "chain input hook input, policy accept"],
                  "the outline")
        self.browser.find_element(By.CSS_SELECTOR, "#outline li.o-chain button").click()
        start = self.browser.execute_script("return document.getElementById('ruleset-text').selectionStart")
        self.assertEqual(start, text.index("  chain input"))

        # Scrolled sideways, the text keeps clear of the line numbers and
        # the colours stay under the characters they colour.
        gap, left, backdrop_left = self.browser.execute_script(
            """
            const area = document.getElementById("ruleset-text");
            area.scrollLeft = 2000;
            area.dispatchEvent(new Event("scroll"));
            const gutter = document.getElementById("gutter").getBoundingClientRect();
            const moved = new DOMMatrix(getComputedStyle(document.getElementById("backdrop-rows")).transform);
            return [area.getBoundingClientRect().left - gutter.right, area.scrollLeft, -moved.m41];
            """)
        self.assertGreaterEqual(gap, 4)
        self.assertGreater(left, 0)
        self.assertEqual(backdrop_left, left)
        self.screenshot("editor-long-line", narrow=False)

        # Scrolled to the end, the last line and its number stay level.
        self.set_editor("".join(f"# line {n}\n" for n in range(1, 301)))
        tops = self.browser.execute_script(
            """
            const area = document.getElementById("ruleset-text");
            area.scrollTop = area.scrollHeight;
            area.dispatchEvent(new Event("scroll"));
            const last = (id) => document.getElementById(id).lastElementChild;
            return [last("gutter-rows").textContent, last("gutter-rows").getBoundingClientRect().top,
                    last("backdrop-rows").getBoundingClientRect().top];
            """)
        self.assertEqual(tops[0], "301")
        self.assertAlmostEqual(tops[1], tops[2], delta=1)

    def test_17_live_file_edited_by_hand_is_shown_before_it_is_overwritten(self):
        self.signed_in()
        self.apply_and_keep(FIRST_RULESET)
        with open(self.stack.live, "a", encoding="utf-8") as f:
            f.write("# changed by hand\n")
        try:
            self.open_page()
            self.wait(lambda: self.by_id("hand-edited").is_displayed(), "the warning about the live file")
            self.assertIn("changed outside fenceloom", self.text_of("hand-edited-text"))
            self.browser.find_element(By.CSS_SELECTOR, "#hand-edited summary").click()
            added = [e.text for e in self.browser.find_elements(By.CSS_SELECTOR, "#hand-edited-diff .d-add .d-text")]
            self.assertEqual(added, ["# changed by hand"])
            self.screenshot("hand-edited")
        finally:
            with open(self.stack.live, "w", encoding="utf-8") as f:
                f.write(FIRST_RULESET)
        self.open_page()
        self.wait(lambda: self.editor_value() == FIRST_RULESET, "the editor")
        self.assertFalse(self.by_id("hand-edited").is_displayed())

    def test_18_ruleset_that_may_shut_the_admin_out_is_questioned(self):
        self.signed_in()
        before = len(self.history_entries())
        # Drops by policy and names neither this page's port nor SSH's; the
        # loopback rule keeps the test's own connections alive.
        risky = (
            "flush ruleset\n"
            "table inet filter {\n"
            "  chain input {\n"
            "    type filter hook input priority 0; policy drop;\n"
            "    iif lo accept\n"
            "  }\n"
            "}\n"
        )
        self.set_editor(risky)
        self.by_id("apply").click()
        self.wait(lambda: self.by_id("ask").is_displayed(), "the question")
        self.assertEqual(self.text_of("ask-title"), "This ruleset may shut you out")
        self.assertIn(f"port {PORT} (this page) or port 22 (SSH)", self.text_of("ask-text"))
        self.screenshot("lockout-warning")
        self.by_id("ask-stay").click()
        self.assertEqual(len(self.history_entries()), before, "nothing is sent after Back to the editor")
        self.by_id("apply").click()
        self.wait(lambda: self.by_id("ask").is_displayed(), "the question again")
        self.by_id("ask-go").click()
        self.wait(lambda: "Keep it within" in self.banner(), "the countdown after Install anyway")
        self.keep()
        self.apply_and_keep(FIRST_RULESET)

    def test_18a_tables_someone_else_added_are_shown_and_named_at_apply(self):
        self.signed_in()
        self.apply_and_keep(FIRST_RULESET)
        # The first listing after the install is what later ones are
        # compared with; then another program adds a table of its own.
        self.stack.list_kernel()
        self.api("GET", "/api/kernel")
        run([NFT, "add", "table", "inet", "other"])
        self.stack.list_kernel()

        self.by_id("nav-running").click()
        self.wait(lambda: "table inet other" in self.text_of("running-tables"), "the kernel's tables")
        marked = self.browser.execute_script(
            "return [...document.querySelectorAll('.kernel-table.foreign h2')].map((h) => h.textContent)")
        self.assertEqual(marked, ["table inet other added by someone else"])
        self.assertIn("table inet filter", self.text_of("running-tables"))
        self.assertIn("tcp dport 22 accept", self.text_of("running-tables"))
        self.assertTrue(self.by_id("running-changed").is_displayed(), "the change since the last apply is told")
        self.screenshot("running")

        self.by_id("nav-ruleset").click()
        before = len(self.history_entries())
        self.set_editor(ruleset('tcp dport 22 accept comment "second"'))
        self.by_id("apply").click()
        self.wait(lambda: self.by_id("ask").is_displayed(), "the question")
        self.assertEqual(self.text_of("ask-title"), "This apply removes tables someone else added")
        self.assertIn("inet other", self.text_of("ask-text"))
        self.assertIn("flushes the whole ruleset", self.text_of("ask-text"))
        self.screenshot("foreign-table-warning")
        self.by_id("ask-stay").click()
        self.assertEqual(len(self.history_entries()), before, "nothing is sent after Back to the editor")
        run([NFT, "list", "table", "inet", "other"])

        self.by_id("apply").click()
        self.wait(lambda: self.by_id("ask").is_displayed(), "the question again")
        self.by_id("ask-go").click()
        self.wait(lambda: "Keep it within" in self.banner(), "the countdown after Apply and remove it")
        self.keep()
        self.assertNotIn("table inet other", nft_ruleset(), "the apply removed the other table")
        # With systemd the install itself has the listing taken again.
        self.stack.list_kernel()
        self.apply_and_keep(FIRST_RULESET)

    def test_18b_running_view_without_a_listing_says_so(self):
        self.signed_in()
        listing = self.stack.path("run/kernel.json")
        if os.path.exists(listing):
            os.unlink(listing)
        self.open_page("#running")
        self.wait(lambda: self.text_of("running-message") != "", "the sentence")
        self.assertEqual(self.text_of("running-message"), "There is no listing of the kernel's ruleset yet.")
        self.assertEqual(self.text_of("running-tables"), "")

    def test_19_dark_and_light_colours_keep_text_readable(self):
        self.signed_in()
        base = ruleset('tcp dport 22 accept comment "first"', "tcp dport 25 accept # mail")
        self.apply_and_keep(base)
        self.apply_and_keep(base.replace("dport 25", "dport 26"))
        changed_id = self.history_entries()[0]["id"]
        contrast = """
            const luminance = (rgb) => {
              const [r, g, b] = rgb.match(/[\\d.]+/g).map(Number).map((c) => c / 255)
                .map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
              return 0.2126 * r + 0.7152 * g + 0.0722 * b;
            };
            const background = (element) => {
              for (let e = element; e; e = e.parentElement) {
                const colour = getComputedStyle(e).backgroundColor;
                if (!/rgba\\(.*, 0\\)$/.test(colour)) return colour;
              }
              return "rgb(255, 255, 255)";
            };
            const element = document.querySelector(arguments[0]);
            if (!element) return null;
            const a = luminance(getComputedStyle(element).color);
            const b = luminance(background(element));
            return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
        """
        where = [("", ["#gutter div:not(.marked)", "#backdrop .t-comment", "#backdrop .t-key", "#backdrop .t-verdict",
                       "#backdrop .t-string", "#backdrop .t-num", ".hint"]),
                 (f"#history/{changed_id}", ["#diff .d-same .d-no", "#diff .d-add .d-no", "#diff .d-del .d-no",
                                             "#diff .d-add .d-mark", "#diff .d-del .d-mark", "#entry-meta"])]
        try:
            for scheme in ("light", "dark"):
                self.browser.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                             {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
                for fragment, selectors in where:
                    self.open_page(fragment)
                    self.wait(lambda first=selectors[0]: self.browser.find_elements(By.CSS_SELECTOR, first),
                              selectors[0])
                    for selector in selectors:
                        with self.subTest(scheme=scheme, selector=selector):
                            ratio = self.browser.execute_script(contrast, selector)
                            self.assertIsNotNone(ratio, f"{selector} is not on the page")
                            self.assertGreaterEqual(ratio, 4.5)
                    self.screenshot(f"colours-{scheme}{'-entry' if fragment else ''}")
                paper = self.browser.execute_script("return getComputedStyle(document.documentElement).backgroundColor")
                self.assertEqual(paper == "rgb(18, 22, 27)", scheme == "dark", paper)
        finally:
            self.browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})

    def test_20_markup_in_comments_and_refused_lines_stays_text(self):
        self.signed_in()
        markup = '<img src=x onerror="window.pwned=1"></pre><script>window.pwned=2</script>'
        no_elements = """
            return [...document.body.querySelectorAll("img, script, b")].length === 0 && window.pwned === undefined;
        """
        def main_text():
            return self.browser.find_element(By.TAG_NAME, "main").text

        # A refused line: in the editor, the complaints and nft's output.
        self.set_editor(ruleset("tcp dport 22 accept", "tcp dprt 1 accept " + markup.replace('"', "'")))
        self.by_id("apply").click()
        self.wait(lambda: self.browser.find_elements(By.CSS_SELECTOR, "#problems li"), "the refusal")
        self.by_id("nft-output").find_element(By.TAG_NAME, "summary").click()
        self.assertTrue(self.browser.execute_script(no_elements), "the editor or the complaints made elements")
        self.assertIn("</pre><script>", self.by_id("nft-output-text").text)
        self.screenshot("markup-refused", narrow=False)
        self.open_page(f"#history/{self.history_entries()[0]['id']}")
        self.wait(lambda: "</pre><script>" in self.text_of("entry-output-text"), "nft's output in the history")
        self.assertTrue(self.browser.execute_script(no_elements), "the refused entry made elements")

        # A kept ruleset whose rule and change comment hold markup.
        self.open_page("#ruleset")
        self.set_editor(ruleset('tcp dport 22 accept comment "first"', 'tcp dport 81 accept comment "<b>bold</b>"'))
        self.by_id("apply-comment").send_keys(markup)
        self.apply_and_keep(self.editor_value())
        self.assertTrue(self.browser.execute_script(no_elements), "the editor made elements")
        entry = self.history_entries()[0]
        self.assertEqual(entry["comment"], markup)
        for fragment in ("#history", f"#history/{entry['id']}"):
            with self.subTest(fragment=fragment):
                self.open_page(fragment)
                self.wait(lambda: markup in main_text(), "the comment shown as text")
                self.assertTrue(self.browser.execute_script(no_elements))
        self.screenshot("markup-history-entry", narrow=False)

    def test_21_typing_on_5000_lines_redraws_one_line(self):
        self.signed_in()
        rules = "".join(f'    tcp dport {1000 + n} accept comment "rule {n}"\n' for n in range(4994))
        big = ("flush ruleset\ntable inet filter {\n  chain input {\n    type filter hook input priority 0;\n"
               f"{rules}  }}\n}}\n")
        self.assertEqual(big.count("\n"), 5000)
        self.set_editor(big)
        self.browser.execute_script(
            """
            const area = document.getElementById("ruleset-text");
            const at = area.value.indexOf('"rule 2500"');
            area.focus();
            area.setSelectionRange(at, at);
            area.scrollTop = 2495 * 20;
            area.dispatchEvent(new Event("scroll"));
            for (const row of document.querySelectorAll("#backdrop .b-line")) row.dataset.old = "1";
            window.latencies = [];
            let pressed = 0;
            area.addEventListener("keydown", (e) => { pressed = e.timeStamp; });
            // After the page's own handler: the time until the next frame is painted.
            area.addEventListener("input", () => {
              const start = pressed;
              requestAnimationFrame(() => setTimeout(() => latencies.push(performance.now() - start)));
            });
            """)
        typed = "x" * 40
        area = self.by_id("ruleset-text")
        for key in typed:
            area.send_keys(key)
        self.wait(lambda: self.browser.execute_script("return latencies.length") == len(typed), "every keystroke")
        latencies = sorted(self.browser.execute_script("return latencies"))
        print(f"\ntyping on 5,000 lines, keystroke to next frame: median {statistics.median(latencies):.1f} ms, "
              f"max {latencies[-1]:.1f} ms over {len(latencies)} keys", file=sys.stderr)
        # Only the line typed on was drawn again, and it holds what was typed.
        redrawn = self.browser.execute_script(
            """
            const numbers = document.getElementById("gutter-rows").children;
            return [...document.querySelectorAll("#backdrop .b-line")].flatMap((r, i) =>
              r.dataset.old ? [] : [[Number(numbers[i].textContent), r.textContent]]);
            """)
        self.assertEqual(redrawn, [[4 + 2500 + 1, f'    tcp dport {1000 + 2500} accept comment {typed}"rule 2500"']])
        self.screenshot("editor-5000-lines", narrow=False)
        self.set_editor(FIRST_RULESET)

    def test_22_nft_reading_rules(self):
        self.signed_in()
        results = self.browser.execute_async_script(
            """
            const [done] = arguments;
            import("/nft.js").then((nft) => done({
              tokens: [
                'tcp dport { 22, 443 } accept comment "a # b" # tail',
                "ip saddr @allowed counter drop",
                "define lan = 10.0.0.0/8",
              ].map((line) => nft.tokens(line).filter((t) => t.kind).map((t) => [t.kind, t.text.trim()])),
              risks: [
                [" policy drop;\\n", 1969],
                [" policy drop;\\n  tcp dport 22 accept\\n", 1969],
                [" policy drop;\\n  tcp dport { 80, 1969 } accept\\n", 1969],
                [" policy drop;\\n  tcp dport https accept\\n", 443],
                [" policy drop;\\n  ip saddr 10.0.0.22 accept # port 22\\n", 1969],
                [" policy accept;\\n", 1969],
                [" policy drop;\\n", 1969, "out", "output"],
              ].map(([body, port, chain = "input", hook = "input"]) => nft.lockoutRisks(
                `table inet f {\\n chain ${chain} {\\n  type filter hook ${hook} priority 0;${body} }\\n}`, port,
              ).map((r) => r.chain)),
              output: [
                "/var/lib/fenceloom/run/candidate.nft:6:9-12: Error: syntax error\\n    tcp dprt\\n        ^^^^\\n",
                "In file included from /run/c.nft:2:1-30:\\n/etc/nftables.d/a.nft:3:5-5: Error: x\\n" +
                  "/run/c.nft:7:1-2: Error: y",
                "nft: no such file",
              ].map(nft.readableOutput),
            }));
            """)
        self.assertEqual(results["tokens"], [
            [["t-key", "tcp"], ["t-key", "dport"], ["t-num", "22"], ["t-num", "443"], ["t-verdict", "accept"],
             ["t-key", "comment"], ["t-string", '"a # b"'], ["t-comment", "# tail"]],
            [["t-key", "ip"], ["t-key", "saddr"], ["t-var", "@allowed"], ["t-key", "counter"], ["t-verdict", "drop"]],
            [["t-key", "define"], ["t-num", "10.0.0.0/8"]],
        ])
        self.assertEqual(results["risks"], [["inet f input"], [], [], [], ["inet f input"], [], []])
        # The candidate's scratch path goes; a file it includes keeps its name.
        self.assertEqual(results["output"], [
            "line 6, columns 9-12: Error: syntax error\n    tcp dprt\n        ^^^^\n",
            "In file included from line 2, columns 1-30:\n/etc/nftables.d/a.nft:3:5-5: Error: x\n"
            "line 7, columns 1-2: Error: y",
            "nft: no such file",
        ])

    def test_23_host_name_in_title_header_and_sign_in(self):
        self.signed_in()
        host = self.api("GET", "/api/session").get("host")
        self.assertTrue(host, "the session names no host")
        self.assertEqual(self.text_of("host"), host)
        self.assertEqual(self.browser.title, f"{host} · fenceloom")
        self.by_id("sign-out").click()
        self.wait(lambda: self.by_id("view-signin").is_displayed(), "the sign-in form")
        # A fresh load, before any session exists, names the host too.
        self.open_page()
        self.wait(lambda: self.text_of("signin-title") == f"Sign in to {host}", "the host on the sign-in form")
        self.assertEqual(self.browser.title, f"{host} · fenceloom")
        self.screenshot("sign-in")

    def test_24_countdown_holds_with_the_browser_clock_off(self):
        # The window is counted on the server's clock; a browser whose own
        # clock is off by more than the window counts the same window.
        for shift_minutes in (10, -10):
            with self.subTest(shift_minutes=shift_minutes), \
                    self.before_every_load(SHIFTED_CLOCK % (shift_minutes * 60000)):
                self.signed_in()
                shift = self.browser.execute_script("return Date.now()") / 1000 - time.time()
                self.assertAlmostEqual(shift, shift_minutes * 60, delta=5)
                self.record_status()
                self.set_editor(ruleset('tcp dport 22 accept comment "first"',
                                        f"udp dport {100 + shift_minutes} accept"))
                self.apply_and_wait_for_banner()
                self.keep()
                # Read from what the page wrote as it went, not from a look
                # at it, which a busy machine may take late: the countdown
                # began at about the window, and Keep got through before any
                # end was told.
                said = [said for _, said in self.status_history()]
                counted = [int(m.group(1)) for m in map(re.compile(r"Keep it within (\d+) s").search, said) if m]
                self.assertGreaterEqual(counted[0], CONFIRM_SECONDS - 3, said)
                self.assertLessEqual(counted[0], CONFIRM_SECONDS, said)
                self.assertFalse([s for s in said if "Time is up" in s or "not kept" in s], said)
        self.open_page()

    def test_25_failed_reload_of_the_live_ruleset_is_told(self):
        self.signed_in()
        live = self.editor_value()
        cases = [
            ("Promise.reject(new TypeError('Failed to fetch'))",
             "The server cannot be reached; check the connection and try again."),
            ("Promise.resolve(new Response('Bad gateway', {status: 502, headers: {'Content-Type': 'text/plain'}}))",
             "The server failed to answer (status 502)."),
        ]
        for failure, sentence in cases:
            with self.subTest(sentence=sentence):
                self.browser.execute_script(
                    f"""
                    const real = window.fetch;
                    window.realFetch = real;
                    window.fetch = (path, init) => path === "/api/ruleset" ? {failure} : real(path, init);
                    """)
                try:
                    self.by_id("revert").click()
                    failed = f"Reloading the live ruleset failed. {sentence}"
                    self.wait(lambda failed=failed: self.banner() == failed, "the sentence about the failed reload")
                    self.assertIn("is-error", self.by_id("banner").get_attribute("class"))
                    self.assertEqual(self.editor_value(), live)
                    self.screenshot("reload-failed")
                finally:
                    self.browser.execute_script("window.fetch = window.realFetch")
        self.by_id("revert").click()
        self.wait(lambda: self.banner() == "", "the sentence to go once the reload works")

    def test_99_throttled_sign_in_says_how_long_to_wait(self):
        self.signed_out()
        self.by_id("signin-user").clear()
        self.by_id("signin-user").send_keys(ACCOUNT)
        password = self.by_id("signin-password")
        submit = self.by_id("signin-submit")
        # What the button says, and whether it is off, every time its text
        # changes: a busy machine may check it only after the server's wait,
        # a second or two, is already over.
        self.browser.execute_script(
            """
            window.buttonStates = [];
            const submit = document.getElementById("signin-submit");
            new MutationObserver(() => buttonStates.push([submit.textContent, submit.disabled]))
              .observe(submit, {childList: true, characterData: true, subtree: true});
            """)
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
        seconds = int(re.search(r"in (\d+) second", said).group(1))
        # The button went off, counting down from the server's wait.
        self.assertIn([f"Sign in (wait {seconds} s)", True], self.browser.execute_script("return buttonStates"))
        self.screenshot("sign-in-throttled")
        # The button comes back when the server's wait is over, and the
        # right password then works.
        self.wait(submit.is_enabled, "the sign-in button to come back", seconds=70)
        password.clear()
        password.send_keys(PASSWORD, Keys.ENTER)
        self.wait(lambda: self.by_id("view-ruleset").is_displayed() and self.editor_value() != "",
                  "the editor after a throttled wait")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--supervisor", required=True)
    parser.add_argument("--web", required=True)
    parser.add_argument("--user-tool", required=True)
    parser.add_argument("--html", required=True)
    parser.add_argument("--screenshots", required=True)
    parser.add_argument("--figures", action="store_true",
                        help="run only the cases that print the load time and the typing time")
    _, rest = parser.parse_known_args(namespace=ARGS)
    if ARGS.figures:
        rest += ["PageTest.test_02a_load_time_to_a_filled_editor",
                 "PageTest.test_21_typing_on_5000_lines_redraws_one_line"]
    if os.environ.get(NAMESPACE_MARK) != "1":
        if os.geteuid() != 0:
            sys.exit("the browser test needs root: it makes namespaces and runs the supervisor")
        enter_namespace()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
