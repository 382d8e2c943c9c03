#!/usr/bin/env python3
"""Runs the web-view window's built-in page in a real browser engine.

The engine is Qt's web engine under an X server of its own, driven from here with a stand-in for the host's messaging object:
the page must post "ui_ready" once loaded, show every state the host's
scripts send, and post "cancel_installation" when its button is clicked.

Usage: progress_page_browsertest.py <webview2_progress_wnd.cc> <artifacts>
Exits 0 when every check passed, 77 when the engine cannot start (CTest
counts that as skipped) and 1 on a failed check.
"""

import json
import os
import re
import sys
import time

SKIP = 77
WAIT_S = 10.0

# Installed before the page's own script runs: records what the page posts,
# as the window's message handler would receive it.
HOST_STAND_IN = """
window.postedToHost = [];
window.hostStandIn = {
  webview: {postMessage: (message) => window.postedToHost.push(message)},
};
"""

# The page's visible state, as the checks compare it.
READ_STATE = """(() => {
  const bar = document.getElementById('progress-bar');
  const button = document.getElementById('cancel-btn');
  const track = bar.parentElement.getBoundingClientRect().width;
  return JSON.stringify({
    status: document.getElementById('status-text').innerText,
    width: bar.style.width,
    marquee: bar.classList.contains('marquee'),
    barShare: Math.round(100 * bar.getBoundingClientRect().width / track),
    cancelShown: getComputedStyle(button).display !== 'none',
    cancelEnabled: !button.disabled,
    statusChildren: document.getElementById('status-text').children.length,
  });
})()"""

# The cancel button's centre, in the page's coordinates.
BUTTON_CENTRE = """(() => {
  const r = document.getElementById('cancel-btn').getBoundingClientRect();
  return JSON.stringify([r.left + r.width / 2, r.top + r.height / 2]);
})()"""

# The scripts the window runs for each report (the unit tests of the window
# pin these strings), and what the page must show for each.
STATES = [
    ("01_initializing", "updateUI('Initializing...', 0, true)",
     dict(status="Initializing...", width="0%", marquee=True, barShare=30,
          cancelShown=True)),
    ("02_checking", "updateUI('Checking for updates...', 0, true)",
     dict(status="Checking for updates...", width="0%", marquee=True,
          barShare=30, cancelShown=True)),
    ("03_downloading", "updateUI('Downloading Tarvelune...', 42, false)",
     dict(status="Downloading Tarvelune...", width="42%", marquee=False,
          barShare=42, cancelShown=True)),
    # An app name with a quote, a backslash and markup stays text.
    ("04_installing_escaped_name",
     r"updateUI('Installing it\'s\\ \x3cb>x\x3c/b>...', 77, false)",
     dict(status="Installing it's\\ <b>x</b>...", width="77%",
          marquee=False, barShare=77, cancelShown=True, statusChildren=0)),
    ("05_complete", "updateUI('Tarvelune has been installed.', 100, false)",
     dict(status="Tarvelune has been installed.", width="100%",
          marquee=False, barShare=100, cancelShown=False)),
]


class CheckFailed(Exception):
    pass


def expect_equal(shown, wanted, what):
    if shown != wanted:
        raise CheckFailed(f"{what}: {shown!r}, expected {wanted!r}")


def extract_page(source_path):
    """The page exactly as the window embeds it: the raw string."""
    with open(source_path, encoding="utf-8") as f:
        source = f.read()
    match = re.search(r'kProgressPage\[\] =\s*LR"html\((.*?)\)html"', source,
                      re.S)
    if not match:
        raise CheckFailed(f"no kProgressPage raw string in {source_path}")
    return match.group(1)


def data_uri(page):
    """What the window navigates to: every "#" written as "%23"."""
    return "data:text/html," + page.replace("#", "%23")


class Browser:
    """One top-level view of the engine, loaded and driven synchronously."""

    def __init__(self, qt, artifacts):
        self.qt = qt
        self.artifacts = artifacts
        # No storage name: an off-the-record profile, fresh for every run.
        self.profile = qt.QWebEngineProfile()
        self.view = None

    def load(self, url, with_host):
        qt = self.qt
        warnings, errors = [], []

        class Page(qt.QWebEnginePage):
            def javaScriptConsoleMessage(self, level, message, line, source):
                if level == qt.QWebEnginePage.WarningMessageLevel:
                    warnings.append(message)
                elif level == qt.QWebEnginePage.ErrorMessageLevel:
                    errors.append(message)

        self.close_view()
        self.view = qt.QWebEngineView()
        self.view.resize(500, 400)
        page = Page(self.profile, self.view)
        self.view.setPage(page)
        if with_host:
            script = qt.QWebEngineScript()
            script.setSourceCode(HOST_STAND_IN)
            script.setInjectionPoint(qt.QWebEngineScript.DocumentCreation)
            script.setWorldId(qt.QWebEngineScript.MainWorld)
            page.scripts().insert(script)
        loaded = []
        page.loadFinished.connect(loaded.append)
        self.view.show()
        # A browser's own parser keeps a "%" that starts no escape as it is;
        # Qt's would then escape every "%" of the address, "%23" included.
        page.load(qt.QUrl(re.sub(r"%(?![0-9A-Fa-f]{2})", "%25", url)))
        self.spin_until(lambda: loaded, f"the page did not load: {url[:60]}")
        if not loaded[0]:
            raise CheckFailed(f"the page failed to load: {url[:60]}")
        return warnings, errors

    def close_view(self):
        # A page must go before its profile; the view owns its page.
        if self.view:
            self.qt.sip.delete(self.view)
            self.view = None

    def close(self):
        self.close_view()
        self.qt.sip.delete(self.profile)

    def spin_until(self, done, what, timeout=WAIT_S):
        deadline = time.monotonic() + timeout
        while not done():
            if time.monotonic() > deadline:
                raise CheckFailed(f"{what} within {timeout:.0f} s")
            self.qt.app.processEvents(self.qt.QEventLoop.AllEvents, 50)

    def settle(self, seconds=0.5):
        """Lets the bar's width transition (0.3 s) end before a reading."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.qt.app.processEvents(self.qt.QEventLoop.AllEvents, 50)

    def run(self, script):
        result = []
        self.view.page().runJavaScript(script, lambda r: result.append(r))
        self.spin_until(lambda: result, f"no answer to {script[:40]}")
        return result[0]

    def posted(self):
        return json.loads(self.run("JSON.stringify(window.postedToHost)"))

    def wait_for_posts(self, count, what):
        try:
            self.spin_until(lambda: len(self.posted()) >= count,
                            f"the page did not post {what}")
        except CheckFailed as e:
            raise CheckFailed(f"{e} (posted: {self.posted()})") from None

    def state(self):
        return json.loads(self.run(READ_STATE))

    def click_cancel(self):
        """A real mouse click, delivered where the button is shown."""
        x, y = json.loads(self.run(BUTTON_CENTRE))
        target = self.view.focusProxy()
        point = self.qt.QPoint(int(x), int(y))
        self.qt.QTest.mouseClick(target, self.qt.Qt.LeftButton,
                                 self.qt.Qt.NoModifier, point)

    def shoot(self, name):
        path = os.path.join(self.artifacts, f"{name}.png")
        if not self.view.grab().save(path):
            raise CheckFailed(f"the screenshot {path} was not written")
        print(f"screenshot: {path}")


def check_states(browser, file_url):
    _, errors = browser.load(file_url, with_host=True)
    browser.wait_for_posts(1, '"ui_ready"')
    browser.settle()
    expect_equal(browser.posted(), ["ui_ready"], 'posts of "ui_ready"')
    for name, script, wanted in STATES:
        browser.run(script)
        browser.settle()
        shown = browser.state()
        for key, value in wanted.items():
            expect_equal(shown[key], value, f"{name}: {key}")
        browser.shoot(name)
    expect_equal(browser.posted(), ["ui_ready"], "posts after the states")
    expect_equal(errors, [], "script errors")


def check_cancel(browser, uri):
    # Loaded the way the window loads it.
    _, errors = browser.load(uri, with_host=True)
    browser.wait_for_posts(1, '"ui_ready"')
    browser.run("updateUI('Downloading Tarvelune...', 42, false)")
    browser.settle()
    browser.click_cancel()
    browser.wait_for_posts(2, '"cancel_installation"')
    browser.click_cancel()
    browser.settle()
    expect_equal(browser.posted(), ["ui_ready", "cancel_installation"],
                 'a click posts "cancel_installation" once')
    shown = browser.state()
    expect_equal(shown["status"], "Cancelling...", "status after the click")
    expect_equal(shown["cancelEnabled"], False, "the button is disabled")
    # The style's colours survive the address form ("#" as "%23").
    expect_equal(browser.run("getComputedStyle(document.body).color"),
                 "rgb(51, 51, 51)", "the text colour")
    expect_equal(errors, [], "script errors")
    browser.shoot("06_cancelling")


def check_without_host(browser, file_url):
    warnings, errors = browser.load(file_url, with_host=False)
    browser.click_cancel()
    browser.settle()
    # The engine's own notices (its deprecated properties, which the page's
    # look through the window's properties touches) are not the page's.
    warnings = [w for w in warnings if "is deprecated" not in w]
    expect_equal(warnings, ["WebView2 API not found!"], "console warnings")
    shown = browser.state()
    expect_equal(shown["status"], "Initializing...", "a click without a host")
    expect_equal(shown["cancelEnabled"], True, "the button without a host")
    expect_equal(errors, [], "script errors")


class Qt:
    """The engine's modules, imported once the page has been read."""

    def __init__(self):
        from PyQt5 import QtCore, QtTest, QtWidgets, sip
        from PyQt5 import QtWebEngineWidgets as web
        self.sip = sip
        self.QEventLoop = QtCore.QEventLoop
        self.QPoint = QtCore.QPoint
        self.QUrl = QtCore.QUrl
        self.Qt = QtCore.Qt
        self.QTest = QtTest.QTest
        self.QWebEnginePage = web.QWebEnginePage
        self.QWebEngineProfile = web.QWebEngineProfile
        self.QWebEngineScript = web.QWebEngineScript
        self.QWebEngineView = web.QWebEngineView
        # The engine reads its switches from the program's arguments: no
        # sandbox (the tests run as root) and no GPU (none here).
        self.app = QtWidgets.QApplication(
            [sys.argv[0], "--no-sandbox", "--disable-gpu"])


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 1
    source_path, artifacts = sys.argv[1:]
    page = extract_page(source_path)
    if not page.startswith("<!DOCTYPE html>"):
        raise CheckFailed("the page does not start the raw string")
    os.makedirs(artifacts, exist_ok=True)
    page_file = os.path.join(artifacts, "progress_page.html")
    with open(page_file, "w", encoding="utf-8") as f:
        f.write(page)
    print(f"page: {len(page)} characters, {page_file}")

    try:
        qt = Qt()
    except ImportError as e:
        print(f"SKIPPED: the browser engine is not installed: {e}")
        return SKIP
    browser = Browser(qt, artifacts)
    file_url = qt.QUrl.fromLocalFile(page_file).toString()
    try:
        browser.load("about:blank", with_host=False)
    except CheckFailed as e:
        print(f"SKIPPED: the browser engine did not start: {e}")
        return SKIP
    try:
        check_states(browser, file_url)
        check_cancel(browser, data_uri(page))
        check_without_host(browser, file_url)
    finally:
        browser.close()
    print("progress page: all checks passed")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except CheckFailed as e:
        print(f"FAILED: {e}", file=sys.stderr)
        sys.exit(1)
