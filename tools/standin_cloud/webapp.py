"""The few pages of the web app that claiming by hand needs: the approval page a claim request's
approveUrl names, and the claim page that mints "oc-" claim codes. Plain HTML forms, so a person
(or a headless browser) can click through them."""
import html
import time
import urllib.parse

from .web import Response

PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>{title} — Orvo stand-in</title>
<style>
body {{ font: 16px/1.5 system-ui, sans-serif; margin: 0; background: #101218; color: #eef0f6; }}
main {{ max-width: 440px; margin: 64px auto; padding: 28px; border: 1px solid #2a2f3c; border-radius: 16px; }}
h1 {{ margin-top: 0; font-size: 24px; }}
label {{ display: block; margin: 12px 0 4px; color: #9aa1b5; }}
input {{ width: 100%; box-sizing: border-box; padding: 9px 11px; border-radius: 9px; border: 1px solid #2a2f3c;
         background: #181b24; color: inherit; font: inherit; }}
button {{ margin-top: 16px; padding: 10px 22px; border: 0; border-radius: 999px; background: #ff7a45;
          color: #1a0d06; font: 600 15px system-ui, sans-serif; cursor: pointer; }}
.code {{ padding: 14px; border: 1px dashed #2a2f3c; border-radius: 12px; text-align: center;
         font: 700 26px ui-monospace, monospace; letter-spacing: 0.08em; word-break: break-all; }}
.muted {{ color: #9aa1b5; }}
</style></head>
<body><main>{body}</main></body></html>
"""

DEFAULT_OWNER = "owner"


def page(title, body, status=200):
    return Response(status, raw=PAGE.format(title=html.escape(title), body=body).encode("utf-8"),
                    content_type="text/html; charset=utf-8")


def form_value(req, name, default=""):
    values = urllib.parse.parse_qs(req.body.decode("utf-8", "replace")).get(name)
    return values[0].strip() if values and values[0].strip() else default


def install(router, state, new_claim_code):
    def pending_request(code):
        with state.lock:
            for entry in state.section("claimRequests", {}).values():
                if entry["code"] == code:
                    return entry
        return None

    @router.route("GET", "/")
    def home(req):
        return page("Orvo", "<h1>Orvo</h1><p class=muted>The stand-in web app. "
                            "<a href=\"/claim\">Get a claim code</a>.</p>")

    @router.route("GET", "/approve/{code}")
    def approve_form(req):
        entry = pending_request(req.params["code"])
        if entry is None:
            return page("Unknown request", "<h1>Unknown request</h1><p class=muted>No claim request has this code.</p>", 404)
        if entry["status"] == "approved":
            return page("Approved", "<h1>Approved</h1><p class=muted>You can close this window.</p>")
        if entry["expiresAt"] <= time.time():
            return page("Expired", "<h1>Request expired</h1><p class=muted>Start the claim again on the server.</p>", 410)
        code = html.escape(entry["code"])
        return page("Approve server", f"""<h1>Add a server to your account</h1>
<p class=muted>The server <strong>{html.escape(entry["name"])}</strong> asks to join your account.
Check that it shows this code:</p>
<div class=code id=code>{code}</div>
<form method=post action="/approve/{code}">
<label for=owner>Owner user id</label>
<input id=owner name=ownerUserId value="{DEFAULT_OWNER}" autocomplete=off>
<button id=approve type=submit>Approve</button>
</form>""")

    @router.route("POST", "/approve/{code}")
    def approve(req):
        owner = form_value(req, "ownerUserId", DEFAULT_OWNER)
        with state.lock:
            entry = pending_request(req.params["code"])
            if entry is None or entry["expiresAt"] <= time.time():
                return page("Unknown request", "<h1>Unknown or expired request</h1>", 404)
            if entry["status"] != "approved":
                entry["status"] = "approved"
                entry["claimToken"] = new_claim_code(state, owner)
                state.save()
        return page("Approved", f"<h1 id=approved>Approved</h1><p class=muted>The server joins the account of "
                                f"<strong>{html.escape(owner)}</strong>. You can close this window.</p>")

    @router.route("GET", "/claim")
    def claim_form(req):
        return page("Claim a server", f"""<h1>Claim a server</h1>
<p class=muted>A claim code links one server to your account. Enter it on the server's setup page
or pass it to <code>orvo-server claim --token</code>.</p>
<form method=post action="/claim">
<label for=owner>Owner user id</label>
<input id=owner name=ownerUserId value="{DEFAULT_OWNER}" autocomplete=off>
<button id=mint type=submit>Get a claim code</button>
</form>""")

    @router.route("POST", "/claim")
    def claim_code(req):
        owner = form_value(req, "ownerUserId", DEFAULT_OWNER)
        with state.lock:
            token = new_claim_code(state, owner)
            state.save()
        return page("Claim code", f"""<h1>Your claim code</h1>
<div class=code id=claim-code>{html.escape(token)}</div>
<p class=muted>For <strong>{html.escape(owner)}</strong>; it works once.</p>""")
