"""The web app's dashboard as a small page at the stand-in's own origin: it calls a server's
dashboard routes across origins and follows its events socket, as the real web app does.

Open /app/dashboard#server=http://127.0.0.1:41400&token=TOKEN (the token stays in the fragment,
so it never reaches a server log)."""
from .web import Response

PAGE = r"""<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Dashboard</title>
<style>
  body { font: 14px system-ui, sans-serif; margin: 1.5em; color: #222; }
  h1 { font-size: 1.3em; } h2 { font-size: 1.05em; margin-top: 1.5em; }
  #socket-status { font-weight: bold; }
  .cards { display: flex; flex-wrap: wrap; gap: 1em; }
  .card { border: 1px solid #bbb; border-radius: 6px; padding: .8em; min-width: 16em; }
  .card .title { font-weight: bold; }
  .card button { margin-right: .3em; }
  ul { padding-left: 1.2em; } li { margin: .15em 0; }
  #error { color: #a00; }
</style>
</head>
<body>
<h1>Dashboard <small>socket: <span id="socket-status">connecting</span></small></h1>
<div id="error"></div>
<h2>Now playing</h2>
<div id="now-playing" class="cards"></div>
<h2>Metrics</h2>
<div id="metrics">no samples</div>
<h2>Activity</h2>
<ul id="activities"></ul>
<h2>Logs</h2>
<ul id="logs"></ul>
<h2>Live events</h2>
<ul id="events"></ul>
<script>
"use strict";
const params = new URLSearchParams(location.hash.slice(1));
const server = (params.get("server") || "").replace(/\/$/, "");
const token = params.get("token") || "";

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}

function showError(text) { document.getElementById("error").textContent = text; }

async function api(method, path, body) {
  const init = { method, headers: { "Authorization": "Bearer " + token } };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const r = await fetch(server + path, init);
  if (!r.ok) throw new Error(method + " " + path + ": " + r.status);
  return r.status === 204 ? null : r.json();
}

function renderCards(items) {
  const box = document.getElementById("now-playing");
  box.replaceChildren();
  for (const c of items) {
    const card = el("div", undefined, "card");
    card.dataset.id = c.id;
    card.append(el("div", c.title + (c.year ? " (" + c.year + ")" : ""), "title"));
    card.append(el("div", (c.userName || c.userId) + " on " + (c.playerName || c.deviceId), "who"));
    card.append(el("div", c.state + " · " + c.playback + " · " + c.connection, "state"));
    if (c.bandwidthKbps !== undefined) card.append(el("div", c.bandwidthKbps + " kbps", "bandwidth"));
    if (c.targetBitrateKbps !== undefined) card.append(el("div", "target " + c.targetBitrateKbps + " kbps", "target"));
    for (const action of ["play", "pause", "stop", "message"]) {
      const b = el("button", action);
      b.onclick = async () => {
        const body = { action };
        if (action === "message") body.message = prompt("Message") || "";
        try { await api("POST", "/v1/now-playing/" + c.id + "/command", body); } catch (e) { showError(e.message); }
      };
      card.append(b);
    }
    box.append(card);
  }
}

function renderMetrics(m) {
  const bw = m.bandwidth[m.bandwidth.length - 1];
  const sys = m.system[m.system.length - 1];
  const parts = [];
  if (bw) parts.push("LAN " + bw.lanBps + " B/s, WAN " + bw.wanBps + " B/s");
  if (sys) parts.push("CPU " + (sys.cpuHost === null ? "?" : sys.cpuHost.toFixed(1)) + " %, memory " +
                      (sys.memHost === null ? "?" : sys.memHost.toFixed(1)) + " %");
  document.getElementById("metrics").textContent = parts.length ? parts.join(" · ") : "no samples";
}

function renderList(id, rows, text) {
  const list = document.getElementById(id);
  list.replaceChildren(...rows.map(r => el("li", text(r))));
}

async function refresh() {
  try {
    renderCards((await api("GET", "/v1/now-playing")).items);
    renderMetrics(await api("GET", "/v1/metrics?window=60"));
    renderList("activities", (await api("GET", "/v1/activities?limit=20")).items, a => a.kind + ": " + a.title);
    renderList("logs", (await api("GET", "/v1/logs?limit=20")).items, l => l.level + " " + l.msg);
  } catch (e) {
    showError(e.message);
  }
}

function connect() {
  const ws = new WebSocket(server.replace(/^http/, "ws") + "/v1/events");
  const status = document.getElementById("socket-status");
  ws.onopen = () => ws.send(JSON.stringify({ type: "auth", token, filters: ["metrics"] }));
  ws.onmessage = (m) => {
    const ev = JSON.parse(m.data);
    if (ev.type === "ready") status.textContent = "ready";
    if (ev.type !== "metrics.sample") {
      const list = document.getElementById("events");
      list.prepend(el("li", ev.type + (ev.data && ev.data.kind ? " " + ev.data.kind : "")));
      while (list.children.length > 50) list.lastChild.remove();
    }
    if (ev.type.startsWith("media.") || ev.type === "timeline.item" || ev.type.startsWith("session.")) refresh();
  };
  ws.onclose = (e) => {
    status.textContent = "closed " + e.code + (e.reason ? " " + e.reason : "");
    setTimeout(connect, 3000);
  };
}

refresh();
setInterval(refresh, 5000);
connect();
</script>
</body>
</html>
"""


def install(router):
    @router.route("GET", "/app/dashboard")
    def dashboard(req):
        return Response(200, raw=PAGE.encode("utf-8"), content_type="text/html; charset=utf-8")
