"""The events socket and the dashboard through the real program: a server claimed by the
stand-in cloud serves a library of one generated film; a client authenticates on the socket, a
household user sees only its own playback, and the stand-in's web-app page shows the playing
card in headless Chromium.

  program_events_test.py --server BUILD/orvo-server --source SOURCE_DIR {socket|page}

Exit status 77 means skipped (no Chromium on this machine)."""
import argparse
import asyncio
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
import uuid
import base64

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import websockets

SKIPPED = 77
LIMIT = 120  # seconds for anything to happen; the machine may be loaded


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, check, limit=LIMIT):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        got = check()
        if got:
            return got
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def http(method, url, token=None, body=None, headers=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method)
    if token:
        req.add_header("Authorization", "Bearer " + token)
    if body is not None:
        req.add_header("Content-Type", "application/json")
    for k, v in (headers or {}).items():
        req.add_header(k, v)
    try:
        with urllib.request.urlopen(req, timeout=LIMIT) as r:
            raw = r.read()
            return r.status, (json.loads(raw) if raw else None), dict(r.headers)
    except urllib.error.HTTPError as e:
        return e.code, None, dict(e.headers)


class Program:
    """The stand-in cloud and a claimed server with one film, both on 127.0.0.1."""

    def __init__(self, server_bin, source_dir, cloud_args=()):
        """cloud_args go to the stand-in cloud (its relay, say); the server trusts the stand-in's CA."""
        self.tmp = tempfile.mkdtemp(prefix="orvo-events-")
        self.cloud = subprocess.Popen([os.path.join(source_dir, "tools", "standin-cloud"), "--port", "0",
                                       "--state", os.path.join(self.tmp, "cloud"), *cloud_args],
                                      stdout=subprocess.PIPE, text=True)
        line = self.cloud.stdout.readline()
        assert "listening on " in line, line
        self.cloud_url = line.split("listening on ", 1)[1].strip()

        films = os.path.join(self.tmp, "films")
        os.makedirs(films)
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                        "-f", "lavfi", "-i", "sine=frequency=440", "-t", "2", "-c:v", "libx264", "-preset", "ultrafast",
                        "-c:a", "aac", "-shortest", os.path.join(films, "Test Film (2020).mp4")], check=True)
        self.films = films

        # A claimed data directory: an identity the stand-in registered, and its credential.
        data = os.path.join(self.tmp, "data")
        os.makedirs(os.path.join(data, "identity"), mode=0o700)
        key = Ed25519PrivateKey.generate()
        seed = key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                 serialization.NoEncryption())
        public = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.server_id = str(uuid.uuid4())
        with open(os.path.join(data, "identity", "server.key"), "w") as f:
            f.write(base64.b64encode(seed).decode() + "\n")
        with open(os.path.join(data, "identity", "server-id"), "w") as f:
            f.write(self.server_id + "\n")
        jwk = {"kty": "OKP", "crv": "Ed25519", "x": base64.urlsafe_b64encode(public).decode().rstrip("=")}
        _, reg, _ = http("POST", self.cloud_url + "/__admin/servers",
                         body={"serverId": self.server_id, "publicKey": jwk, "ownerUserId": "owner-1"})
        self.registered = reg  # serverHash and directZone: the host name the relay routes by
        with open(os.path.join(data, "config.toml"), "w") as f:
            f.write(f'[credential]\nserver_id = "{self.server_id}"\nowner_user_id = "owner-1"\n'
                    f'server_hash = "{reg["serverHash"]}"\ndirect_zone = "{reg["directZone"]}"\n')
        os.chmod(os.path.join(data, "config.toml"), 0o600)
        env = dict(os.environ, ORVO_DATA_DIR=data, ORVO_CLOUD_URL=self.cloud_url)

        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.log_path = os.path.join(self.tmp, "server.log")
        env.update(ORVO_PORT=str(self.port), ORVO_APP_URL=self.cloud_url,
                   SSL_CERT_FILE=os.path.join(self.tmp, "cloud", "ca.pem"))
        with open(self.log_path, "w") as log:
            self.server = subprocess.Popen([server_bin, "run"], env=env, stdout=log, stderr=log)
        wait_until("the server to listen", lambda: "Listening on" in self.log())

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def token(self, user, role, device=""):
        _, body, _ = http("POST", self.cloud_url + "/__admin/tokens",
                          body={"serverId": self.server_id, "userId": user, "role": role, "deviceId": device})
        return body["token"]

    def call(self, method, path, token, body=None):
        status, answer, _ = http(method, self.url + path, token, body)
        return status, answer

    def film(self, owner):
        """Creates the library and waits until its scan has added the film; the item id."""
        status, lib = self.call("POST", "/v1/libraries", owner,
                                {"type": "movie", "title": "Films", "locations": [self.films]})
        assert status == 201, (status, lib)

        def items():
            status, page = self.call("GET", f"/v1/libraries/{lib['id']}/items", owner)
            return status == 200 and page["items"]
        return wait_until("the scan to add the film", items)[0]["id"]

    def close(self):
        for p in (getattr(self, "server", None), getattr(self, "cloud", None)):
            if p is not None and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if getattr(self, "cloud", None) and self.cloud.stdout:
            self.cloud.stdout.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


async def next_event(ws, want=lambda ev: True):
    while True:
        ev = json.loads(await asyncio.wait_for(ws.recv(), LIMIT))
        if want(ev):
            return ev


async def open_socket(p, token):
    ws = await websockets.connect(p.url.replace("http", "ws") + "/v1/events", open_timeout=LIMIT)
    await ws.send(json.dumps({"type": "auth", "token": token}))
    ready = await next_event(ws, lambda ev: ev["type"] == "ready")
    assert ready["snapshot"] is True and "data" not in ready, ready
    return ws


async def socket_checks(p):
    owner = p.token("owner-1", "owner", "web")
    item = p.film(owner)

    ws = await open_socket(p, owner)
    status, _ = p.call("PATCH", "/v1/prefs", owner, {"friendlyName": "Den"})
    assert status == 200, status
    ev = await next_event(ws, lambda ev: ev["type"] == "prefs.changed")
    assert "friendlyName" in json.dumps(ev["data"]), ev
    await ws.close()

    house, other = p.token("u-house", "household", "tv"), p.token("u-other", "household", "phone")
    house_ws = await open_socket(p, house)
    for tok in (other, house):  # the other user's report first: the household socket must skip it
        status, _ = p.call("POST", "/v1/timeline", tok, {"itemId": item, "state": "playing", "timeMs": 1000,
                                                          "durationMs": 2000})
        assert status == 200 or status == 204, status
    ev = await next_event(house_ws, lambda ev: ev["type"] == "timeline.item")
    assert ev["data"]["userId"] == "u-house", ev
    # Nothing of the other user reached this socket before its own report.
    await house_ws.close()

    # The dashboard lists both playbacks.
    status, cards = p.call("GET", "/v1/now-playing", owner)
    assert status == 200 and len(cards["items"]) == 2, cards
    assert all("bandwidthKbps" in c for c in cards["items"]), cards


def page_checks(p, chromium, driver):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    owner = p.token("owner-1", "owner", "web")
    item = p.film(owner)
    # CORS and private-network preflights from the web app's origin pass.
    status, _, headers = http("OPTIONS", p.url + "/v1/now-playing", headers={
        "Origin": p.cloud_url, "Access-Control-Request-Method": "GET",
        "Access-Control-Request-Headers": "authorization", "Access-Control-Request-Private-Network": "true"})
    assert status == 204, status
    assert headers.get("Access-Control-Allow-Origin") == p.cloud_url, headers
    assert headers.get("Access-Control-Allow-Private-Network") == "true", headers

    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                f"--user-data-dir={os.path.join(p.tmp, 'chromium')}"):
        options.add_argument(arg)
    browser = webdriver.Chrome(service=Service(driver), options=options)
    try:
        browser.set_page_load_timeout(LIMIT)
        browser.get(f"{p.cloud_url}/app/dashboard#server={p.url}&token={owner}")
        wait = WebDriverWait(browser, LIMIT)
        wait.until(lambda b: b.find_element(By.ID, "socket-status").text == "ready")
        house = p.token("u-house", "household", "tv")
        status, _ = p.call("POST", "/v1/timeline", house, {"itemId": item, "state": "playing", "timeMs": 500,
                                                            "durationMs": 2000})
        assert status in (200, 204), status
        # The cards are redrawn on every refresh: read one in a single step.
        read_card = """const c = document.querySelector("#now-playing .card");
                       const text = (cls) => (c.querySelector("." + cls) || {}).textContent || "";
                       return c ? {title: text("title"), state: text("state"), bandwidth: text("bandwidth")} : null;"""
        card = wait.until(lambda b: (lambda c: c if c and "Test Film" in c["title"] else None)(
            b.execute_script(read_card)))
        assert card["bandwidth"].endswith(" kbps"), card
        assert "playing" in card["state"], card
        # The live list shows the report that made the card.
        wait.until(lambda b: "timeline.item" in b.find_element(By.ID, "events").text)
        assert browser.find_element(By.ID, "error").text == "", browser.find_element(By.ID, "error").text
        browser.save_screenshot(os.environ.get("ORVO_SCREENSHOT", os.path.join(p.tmp, "dashboard.png")))
    finally:
        browser.quit()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("part", choices=["socket", "page"])
    args = parser.parse_args()
    if args.part == "page":
        chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        driver = shutil.which("chromedriver")
        if not chromium or not driver:
            print("SKIPPED: the dashboard page test needs chromium and chromedriver (Debian's chromium, chromium-driver)")
            return SKIPPED
    p = Program.__new__(Program)
    try:
        p.__init__(args.server, args.source)
        if args.part == "socket":
            asyncio.run(socket_checks(p))
        else:
            page_checks(p, chromium, driver)
    except BaseException:
        if hasattr(p, "log_path") and os.path.exists(p.log_path):
            print(p.log()[-20000:], file=sys.stderr)
        raise
    finally:
        p.close()
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
