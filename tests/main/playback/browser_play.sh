#!/usr/bin/env bash
# A real player: headless Chromium with hls.js plays a scanned film through the running server,
# as a remux and as a transcode, from the URL of the playback decision: the video's time passes
# 8 s, and after a seek to 40 s it plays on from there. Everything stays on 127.0.0.1.
# Usage: tests/main/playback/browser_play.sh [path to orvo-server]   (KEEP=1 keeps the work folder)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
bin=${1:-${ORVO_BUILD_DIR:-$root/build}/orvo-server}
work=$(mktemp -d /tmp/orvo-browser-play.XXXXXX)
source "$root/bench/common.sh"
source "$root/bench/claimed_server.sh"
trap cleanup EXIT
export ORVO_METADATA_URL="http://127.0.0.1:1"  # matching stays on this machine

# A 60 s film, small: 320x180 H.264 with a key frame every 2 s, and AAC stereo.
mkdir -p "$work/films/Film (2001)"
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=320x180:r=25:d=60 -f lavfi -i sine=sample_rate=48000:d=60 \
  -c:v libx264 -preset ultrafast -g 50 -keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p \
  -c:a aac -ac 2 "$work/films/Film (2001)/Film (2001).mkv"
ORVO_DATA_DIR="$work/data" "$bin" dev-scan --path "$work/films" > "$work/setup.log" 2>&1
grant_household u-viewer
item=$(sqlite3 "$work/data/orvo.db" "SELECT id FROM items WHERE metadata_type = 'movie' LIMIT 1")

# The player page comes from an origin of its own, which the server allows as the web app's.
mkdir -p "$work/page"
cp "$here/player.html" "$here/hlsjs/hls.light.min.js" "$work/page/"
page_port=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$work/page" "$page_port" > "$work/page.log" 2>&1 &
pids+=("$!")
wait_port "$page_port"
export ORVO_APP_URL="http://127.0.0.1:$page_port"
start_claimed owner

/usr/bin/python3 - "$cloud" "$server_id" "$port" "$item" "$page_port" <<'PY'
import json, sys, time, urllib.parse, urllib.request
from selenium import webdriver
from selenium.webdriver.chrome.service import Service

cloud, sid, port, item, page_port = sys.argv[1:]
base = "http://127.0.0.1:" + port

def call(url, body, token=None):
    req = urllib.request.Request(url, method="POST", data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
    if token:
        req.add_header("Authorization", "Bearer " + token)
    return json.load(urllib.request.urlopen(req, timeout=60))

bearer = call(cloud + "/__admin/tokens", {"serverId": sid, "userId": "u-viewer", "role": "household",
                                          "deviceId": "browser"})["token"]
options = webdriver.ChromeOptions()
options.binary_location = "/usr/bin/chromium"
for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--autoplay-policy=no-user-gesture-required",
            "--mute-audio"):
    options.add_argument(arg)
driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)

def wait_until(what, test, limit=120):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        state = driver.execute_script(
            "const v = document.getElementById('v');"
            "return {t: v.currentTime, paused: v.paused, errors: window.player.errors};")
        if state["errors"]:
            raise SystemExit("%s: player error %s" % (what, state["errors"]))
        if test(state["t"]):
            return state["t"]
        time.sleep(0.2)
    raise SystemExit("%s: the video stopped at %.1f s" % (what, state["t"]))

failed = False
try:
    for name, constraints in (("remux", {"directPlay": False}),
                              ("transcode", {"directPlay": False, "directStream": False})):
        d = call(base + "/v1/playback/decisions",
                 {"itemId": item, "protocol": "hls", "constraints": constraints}, bearer)
        assert d["verdict"]["video"] == ("copy" if name == "remux" else "transcode"), d["verdict"]
        s = call(base + d["hls"]["startUrl"], {"decisionId": d["decisionId"]}, bearer)
        driver.get("http://127.0.0.1:%s/player.html?src=%s" % (page_port, urllib.parse.quote(base + s["masterUrl"])))
        played = wait_until(name + " from the start", lambda t: t > 8)
        driver.execute_script("document.getElementById('v').currentTime = 40;")
        resumed = wait_until(name + " after a seek to 40 s", lambda t: t > 42)
        print("%s: played to %.1f s, then from 40 s to %.1f s" % (name, played, resumed))
except SystemExit as e:
    print(e, file=sys.stderr)
    failed = True
finally:
    driver.quit()
sys.exit(1 if failed else 0)
PY
