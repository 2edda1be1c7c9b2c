#!/usr/bin/python3
"""The setup page in headless Chromium against the real program and the stand-in cloud, as a new
owner uses it: "/" sends an unclaimed server to "/setup"; the claim button's popup shows the
stand-in's approve page, whose Approve button claims the server; the remote step ticks the
certificate and the relay; a library is added with the owner token of the setup window; the done
view names the server. Unclaiming then sends "/" back to "/setup". "Add another" and "Continue"
are pressed while the page's item count is still waiting for its answer. The page must log no
error to the browser console. A screenshot of the library step is kept in the artefacts folder.

  setup_page_browser.py --binary build/orvo-server --source . --artifacts build/tests/setup/artifacts
"""
import argparse
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ec
from selenium.webdriver.support.ui import Select, WebDriverWait

LIMIT = 90  # seconds; generous, for a loaded machine

# Holds the page's library listings (its item count) until the test lets them go, and counts the
# ones on their way, so a button can be pressed while a count is certainly waiting.
HOLD_COUNTS = """
window.__countHold = false;
window.__countsInFlight = 0;
const real = window.fetch.bind(window);
window.fetch = async (path, init) => {
  if (path !== "/v1/libraries" || !init || init.method !== "GET") return real(path, init);
  window.__countsInFlight++;
  try {
    while (window.__countHold) await new Promise((r) => setTimeout(r, 20));
    return await real(path, init);
  } finally {
    window.__countsInFlight--;
  }
};
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, pred, limit=LIMIT):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        value = pred()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def http(method, url, body=None, headers=None):
    """(status, headers, body) of one request; redirects are not followed."""
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    if data is not None:
        req.add_header("Content-Type", "application/json")
    opener = urllib.request.build_opener(NoRedirect)
    try:
        with opener.open(req, timeout=30) as resp:
            return resp.status, resp.headers, resp.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


class Run:
    def __init__(self, args):
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="orvo-setup-page-")
        self.data = os.path.join(self.tmp, "data")
        self.films = os.path.join(self.tmp, "films")
        os.makedirs(self.films)
        self.shows = os.path.join(self.tmp, "shows")
        os.makedirs(self.shows)
        self.cloud = None
        self.server = None
        self.driver = None

    def start_cloud(self):
        self.cloud = subprocess.Popen(
            [sys.executable, os.path.join(self.args.source, "tools", "standin-cloud"), "--port", "0",
             "--state", os.path.join(self.tmp, "cloud"), "--relay-port", "0", "--relay-public-port", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.cloud.stdout.readline()
        assert "listening on " in line, line
        self.cloud_url = line.split("listening on ")[1].strip()

    def env(self):
        return {"PATH": "/usr/bin:/bin", "ORVO_DATA_DIR": self.data, "ORVO_PORT": str(self.port),
                "ORVO_CLOUD_URL": self.cloud_url, "ORVO_APP_URL": self.cloud_url,
                # Nothing leaves this machine: no metadata service, and the relay's CA is the stand-in's.
                "ORVO_METADATA_URL": "http://127.0.0.1:1",
                "SSL_CERT_FILE": os.path.join(self.tmp, "cloud", "ca.pem")}

    def start_server(self):
        self.port = free_port()
        # The databases first (a one-shot scan of an empty folder creates them), so that local
        # discovery can be off before the server starts: nothing is announced on the network.
        empty = os.path.join(self.tmp, "empty")
        os.makedirs(empty)
        subprocess.run([self.args.binary, "dev-scan", "--path", empty], env=self.env(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with sqlite3.connect(os.path.join(self.data, "orvo.db")) as db:
            db.execute("INSERT INTO cloud_state(key, value, updated_at) VALUES ('pref:localDiscoveryEnabled', '0', 0)")
        self.err_path = os.path.join(self.tmp, "server.err")
        with open(self.err_path, "w") as err:
            self.server = subprocess.Popen([self.args.binary, "run"], env=self.env(), stdout=subprocess.DEVNULL,
                                           stderr=err)
        wait_until("the server to listen", lambda: "Listening on" in self.server_log())
        self.base = f"http://127.0.0.1:{self.port}"

    def server_log(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def start_browser(self):
        options = Options()
        options.binary_location = "/usr/bin/chromium"
        for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1100,1000",
                    "--disable-gpu", "--no-first-run"):
            options.add_argument(arg)
        # The page's console messages, read at the end.
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        self.wait = WebDriverWait(self.driver, LIMIT)

    def press_while_counting(self, button):
        """Presses button while an item count of the page waits for its answer, then lets it go."""
        d = self.driver
        d.execute_script("window.__countHold = true;")
        wait_until("an item count on its way", lambda: d.execute_script("return window.__countsInFlight") > 0)
        d.find_element(By.ID, button).click()
        d.execute_script("window.__countHold = false;")
        wait_until("the held count to end", lambda: d.execute_script("return window.__countsInFlight") == 0)

    def console_errors(self):
        """The page's errors in the browser console (a failed request the page handles is the
        network's report, not the page's error)."""
        return [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE" and e.get("source") != "network"]

    def visible(self, view):
        return self.wait.until(ec.visibility_of_element_located((By.ID, "view-" + view)))

    def stop(self):
        if self.driver:
            self.driver.quit()
        for proc in (self.server, self.cloud):
            if proc and proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run(self):
        self.start_cloud()
        self.start_server()
        self.start_browser()
        d = self.driver

        # An unclaimed server sends its visitors to the setup page.
        d.get(self.base + "/")
        self.wait.until(ec.url_to_be(self.base + "/setup"))
        self.visible("start")
        name = d.find_element(By.ID, "name")
        name.clear()
        name.send_keys("Den's <Server>")

        # Claim with the account: the popup shows the cloud's approve page for the code on the page.
        main = d.current_window_handle
        d.find_element(By.ID, "claim").click()
        self.visible("wait")
        code = self.wait.until(lambda drv: drv.find_element(By.ID, "wait-code").text)
        popup = self.wait.until(lambda drv: [h for h in drv.window_handles if h != main] or None)[0]
        d.switch_to.window(popup)
        self.wait.until(lambda drv: "/approve/" in drv.current_url)
        assert d.find_element(By.ID, "code").text == code, (d.find_element(By.ID, "code").text, code)
        d.find_element(By.ID, "approve").click()
        self.wait.until(ec.presence_of_element_located((By.ID, "approved")))
        d.close()
        d.switch_to.window(main)

        # The remote step: the certificate arrives and the relay connects, then the libraries step.
        self.visible("remote")
        self.wait.until(lambda drv: "ok" in drv.find_element(By.ID, "check-cert").get_attribute("class"))
        self.wait.until(lambda drv: "ok" in drv.find_element(By.ID, "check-relay").get_attribute("class"))
        self.visible("libraries")

        # A library, with the owner token; the grant may still be on its way from the cloud.
        Select(d.find_element(By.ID, "lib-type")).select_by_value("show")
        assert d.find_element(By.ID, "lib-title").get_attribute("value") == "TV Shows"
        Select(d.find_element(By.ID, "lib-type")).select_by_value("movie")
        d.find_element(By.ID, "lib-folder").send_keys(self.films)

        def added():
            if d.find_element(By.ID, "library-added").is_displayed():
                return True
            alert = d.find_element(By.ID, "alert")
            if not alert.is_displayed() or "still syncing" in alert.text:
                if d.find_element(By.ID, "lib-add").is_enabled():
                    d.find_element(By.ID, "lib-add").click()
                time.sleep(0.5)
                return False
            raise AssertionError("adding the library failed: " + alert.text)
        wait_until("the library to be added", added)
        assert d.find_element(By.ID, "added-folder").text == self.films
        self.wait.until(lambda drv: "movies so far" in drv.find_element(By.ID, "added-count").text)
        os.makedirs(self.args.artifacts, exist_ok=True)
        d.save_screenshot(os.path.join(self.args.artifacts, "setup-libraries.png"))

        # "Add another" while the count of the first library waits for its answer; then a second
        # library, and "Continue" while its first count waits.
        d.execute_script(HOLD_COUNTS)
        self.press_while_counting("lib-another")
        assert d.find_element(By.ID, "library-form").is_displayed()
        Select(d.find_element(By.ID, "lib-type")).select_by_value("show")
        d.find_element(By.ID, "lib-folder").send_keys(self.shows)
        d.execute_script("window.__countHold = true;")
        d.find_element(By.ID, "lib-add").click()
        self.wait.until(ec.visibility_of_element_located((By.ID, "library-added")))
        self.press_while_counting("lib-continue")
        self.visible("done")
        assert d.find_element(By.ID, "done-title").text == "Den's <Server> is claimed", d.find_element(By.ID, "done-title").text
        assert not d.find_element(By.ID, "done-settings-text").is_displayed()

        # The library is in the catalogue.
        status, _, body = http("GET", self.base + "/v1/setup/status", headers={"X-Orvo-Setup": "1"})
        assert json.loads(body)["state"] == "claimed", body
        server_id = json.loads(http("GET", self.base + "/v1/server")[2])["serverId"]
        status, _, body = http("POST", self.cloud_url + "/__admin/tokens", {"serverId": server_id, "userId": "owner"})
        owner = {"Authorization": "Bearer " + json.loads(body)["token"]}
        status, _, body = http("GET", self.base + "/v1/libraries", headers=owner)
        assert status == 200 and any(lib["title"] == "Movies" for lib in json.loads(body)["items"]), body

        # The landing page of the claimed server, then unclaiming sends "/" back to "/setup".
        status, _, body = http("GET", self.base + "/")
        assert status == 200 and b"Den&apos;s &lt;Server&gt;" in body, (status, body[:200])
        status, _, body = http("POST", self.base + "/v1/server/unclaim", headers=owner)
        assert status == 204, (status, body)
        status, headers, _ = http("GET", self.base + "/")
        assert status == 302 and headers["Location"] == "/setup", status
        d.get(self.base + "/")
        self.wait.until(ec.url_to_be(self.base + "/setup"))
        self.visible("start")
        assert "Unclaimed — the setup wizard can claim this server again" in self.server_log()
        errors = self.console_errors()
        assert not errors, "errors in the browser console: " + json.dumps(errors, indent=1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--artifacts", required=True)
    run = Run(parser.parse_args())
    try:
        run.run()
    except BaseException:
        if run.server is not None:
            sys.stderr.write("--- server log ---\n" + run.server_log())
        raise
    finally:
        run.stop()
    print("setup page: claimed through the approve page, added a library, unclaimed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
