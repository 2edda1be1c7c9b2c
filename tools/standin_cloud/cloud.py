"""The cloud API routes that servers call."""
import json
import secrets
import time

from . import assertions, registry, watch
from .encoding import b64url_decode, rfc3339
from .web import HTTPError, Response

CLAIM_REQUEST_TTL = 600


def install(router, state, keys, settings, authority, relay=None):
    @router.route("GET", "/v1/keys/jwks.json")
    def key_set(req):
        return Response(200, keys.jwks())

    @router.route("POST", "/v1/claim/requests")
    def file_claim_request(req):
        body = req.json()
        server_id = _text(body, "serverId")
        registry.check_jwk(body.get("publicKey"))
        request_id = "cr-" + secrets.token_hex(8)
        code = "".join(secrets.choice("ABCDEFGHJKLMNPQRSTUVWXYZ23456789") for _ in range(6))
        expires = int(time.time()) + CLAIM_REQUEST_TTL
        with state.lock:
            state.section("claimRequests", {})[request_id] = {
                "id": request_id, "code": code, "serverId": server_id, "name": _text(body, "name"),
                "publicKey": body["publicKey"], "status": "pending", "expiresAt": expires}
            state.save()
        return Response(200, {"id": request_id, "code": code, "approveUrl": f"{settings.app_url}/approve/{code}",
                              "expiresAt": rfc3339(expires)})

    @router.route("GET", "/v1/claim/requests/{id}")
    def poll_claim_request(req):
        with state.lock:
            entry = dict(state.section("claimRequests", {}).get(req.params["id"]) or {})
        if not entry:
            raise HTTPError(404, "not_found", f"no claim request {req.params['id']}")
        assertions.verify(assertions.bearer(req), entry["publicKey"], entry["serverId"], settings.issuer)
        status = entry["status"]
        if status == "pending" and entry["expiresAt"] <= time.time():
            status = "expired"
        return Response(200, {"status": status, "claimToken": entry.get("claimToken", "")})

    @router.route("POST", "/v1/servers/claim")
    def claim(req):
        body = req.json()
        server_id = _text(body, "serverId")
        token = _text(body, "claimToken")
        with state.lock:
            owner = state.section("claimCodes", {}).pop(token, None)
            state.save()
        if owner is None:
            raise HTTPError(400, "invalid_claim_token", "claim token is unknown or used")
        record = registry.register(state, settings, server_id, body.get("publicKey"), owner)
        registry.append_grants(state, server_id, [{
            "grantId": "g-owner-" + server_id, "userId": owner, "userType": "owner", "displayName": "Owner",
            "libraryIds": "*", "restrictions": {}, "revoked": False, "version": 1, "watchStateSync": True}])
        return Response(200, record)

    @router.route("POST", "/v1/auth/server-token")
    def server_token(req):
        assertion = _text(req.json(), "assertion")
        server_id = _unverified_issuer(assertion)
        with state.lock:
            server = state.section("servers", {}).get(server_id)
        if server is None or server.get("forgotten"):
            raise HTTPError(401, "server_not_registered", f"no server {server_id!r}")
        assertions.verify(assertion, server["publicKey"], server_id, settings.issuer)
        token, ttl = assertions.issue_access_token(state, server_id)
        return Response(200, {"accessToken": token, "expiresInS": ttl})

    @router.route("PUT", "/v1/servers/{id}/status")
    def heartbeat(req):
        server = assertions.server_of_access_token(state, req, req.params["id"])
        body = req.json()
        with state.lock:
            state.section("servers", {})[req.params["id"]]["lastHeartbeat"] = body
            state.save()
        status = server.get("status", {})
        with state.lock:
            feed_length = len(state.section("grants", {}).get(req.params["id"], []))
        return Response(200, {
            "observedPublicAddress": status.get("observedPublicAddress"),
            "reachability": status.get("reachability") or {"directOk": None, "checkedAt": ""},
            "relay": {"assigned": False, "endpoint": ""},
            "grantsCursorLatest": registry.cursor_at(feed_length),
            "certRenewalDue": bool(status.get("certRenewalDue")),
            "watchStateCursorLatest": watch.latest_cursor(state, req.params["id"])})

    @router.route("GET", "/v1/servers/{id}/grants")
    def grants(req):
        assertions.server_of_access_token(state, req, req.params["id"])
        return Response(200, registry.grants_page(state, req.params["id"], req.arg("cursor")))

    @router.route("POST", "/v1/servers/{id}/certificate")
    def certificate(req):
        server = assertions.server_of_access_token(state, req, req.params["id"])
        csr = _text(req.json(), "csr")
        chain, not_after, serial = authority.sign(csr, f"*.{server['serverHash']}.{server['directZone']}")
        return Response(200, {"certChain": chain, "expiresAt": rfc3339(not_after.timestamp()), "serial": str(serial)})

    @router.route("POST", "/v1/servers/{id}/watch-events")
    def watch_events(req):
        assertions.server_of_access_token(state, req, req.params["id"])
        return Response(200, watch.record_events(state, req.params["id"], req.json().get("events")))

    @router.route("GET", "/v1/servers/{id}/watch-state")
    def watch_state(req):
        assertions.server_of_access_token(state, req, req.params["id"])
        return Response(200, watch.page(state, req.params["id"], req.arg("cursor", "0"), req.arg("limit"),
                                        req.arg("userId")))

    @router.route("POST", "/v1/servers/{id}/relay")
    def relay_assignment(req):
        assertions.server_of_access_token(state, req, req.params["id"])
        if relay is None:
            raise HTTPError(503, "relay_unavailable", "the stand-in has no relay (start it with --relay-port)")
        return Response(200, relay.assign(req.params["id"]))


def _unverified_issuer(token: str) -> str:
    """The "iss" of a JWT before its signature is checked: only to find the key that checks it."""
    try:
        return json.loads(b64url_decode(token.split(".")[1])).get("iss") or ""
    except (ValueError, IndexError, AttributeError):
        raise HTTPError(401, "invalid_assertion", "assertion is not a compact JWT")


def _text(body, key):
    value = body.get(key)
    if not isinstance(value, str) or not value:
        raise HTTPError(400, "validation_failed", f"{key} must be a non-empty string")
    return value
