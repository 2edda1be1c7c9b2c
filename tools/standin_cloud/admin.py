"""Test and operator controls under /__admin/: servers, tokens, keys, grants, faults and the
request journal."""
import json
import secrets
import time

from . import registry, tokens, watch
from .encoding import rfc3339
from .web import HTTPError, Response


def install(router, state, keys, journal, settings):
    @router.route("POST", "/__admin/servers")
    def register_server(req):
        """Registers a server as a claim would: {serverId, publicKey (JWK), ownerUserId}."""
        body = req.json()
        return Response(200, registry.register(state, settings, _text(body, "serverId", required=True),
                                               body.get("publicKey"), _text(body, "ownerUserId", required=True)))

    @router.route("POST", "/__admin/servers/{id}")
    def set_server_state(req):
        """What the cloud tells the server's heartbeats: {observedPublicAddress, reachability,
        certRenewalDue, grantsPageSize}; {forget: true} drops the server (its calls answer gone)."""
        body = req.json()
        with state.lock:
            server = state.section("servers", {}).get(req.params["id"])
            if server is None:
                raise HTTPError(404, "not_found", f"no server {req.params['id']}")
            status = server.setdefault("status", {})
            for key in ("observedPublicAddress", "reachability", "certRenewalDue"):
                if key in body:
                    status[key] = body[key]
            if "grantsPageSize" in body:
                server["grantsPageSize"] = int(body["grantsPageSize"])
            if body.get("forget"):
                server["forgotten"] = True
            state.save()
            return Response(200, {"serverId": req.params["id"], "status": status,
                                  "forgotten": bool(server.get("forgotten"))})

    @router.route("GET", "/__admin/claim-requests")
    def list_claim_requests(req):
        with state.lock:
            entries = list(state.section("claimRequests", {}).values())
        return Response(200, {"claimRequests": [{k: e[k] for k in ("id", "code", "serverId", "status")}
                                                for e in entries]})

    @router.route("POST", "/__admin/claim-requests/{id}/approve")
    def approve_claim_request(req):
        """The owner approves a claim request: {ownerUserId}; its poll then carries a claim token."""
        owner = _text(req.json(), "ownerUserId", required=True)
        with state.lock:
            entry = state.section("claimRequests", {}).get(req.params["id"])
            if entry is None:
                raise HTTPError(404, "not_found", f"no claim request {req.params['id']}")
            entry["status"] = "approved"
            entry["claimToken"] = new_claim_code(state, owner)
            state.save()
            return Response(200, {"id": entry["id"], "status": entry["status"]})

    @router.route("POST", "/__admin/claim-codes")
    def mint_claim_code(req):
        """A claim token for the owner {ownerUserId}, as the web app shows it."""
        owner = _text(req.json(), "ownerUserId", required=True)
        with state.lock:
            token = new_claim_code(state, owner)
            state.save()
        return Response(200, {"claimToken": token})

    @router.route("POST", "/__admin/tokens")
    def mint_token(req):
        """A cloud token: {serverId, userId, role, libraryIds, deviceId, ttl, kid, issuer, audience,
        alg, notBefore, restrictions}. role defaults to "owner", libraryIds to "*" (else an array
        of integer library ids, or null for none), ttl to 3600 s; ttl <= 0 gives an expired token,
        notBefore (seconds from now) one not valid yet."""
        body = req.json()
        server_id = _text(body, "serverId")
        user_id = _text(body, "userId")
        if not user_id:
            with state.lock:
                user_id = state.section("servers", {}).get(server_id, {}).get("ownerUserId", "")
        if not user_id:
            raise HTTPError(400, "validation_failed", "userId is required unless serverId names a registered server")
        audience = body.get("audience") or ("os:" + server_id if server_id else "")
        if not audience:
            raise HTTPError(400, "validation_failed", "serverId or audience is required")
        alg = body.get("alg") or "EdDSA"
        signer = keys.signer(_text(body, "kid"))
        if signer is None:
            raise HTTPError(404, "not_found", f"no key {body.get('kid')!r}")
        kid, private_key = signer
        now = int(time.time())
        ttl = body.get("ttl")
        expires = now + (3600 if ttl is None else int(ttl))
        grant = {"role": body.get("role") or "owner", "libraryIds": _library_ids(body)}
        if body.get("restrictions"):
            grant["restrictions"] = body["restrictions"]
        claims = {"iss": body.get("issuer") or settings.issuer, "sub": user_id,
                  "aud": audience if isinstance(audience, list) else [audience],
                  "exp": expires, "iat": now, "jti": secrets.token_hex(8),
                  "did": _text(body, "deviceId"), "grant": grant, "gv": int(body.get("gv", 1))}
        if body.get("notBefore") is not None:
            claims["nbf"] = now + int(body["notBefore"])
        try:
            token = tokens.sign(claims, alg, kid, private_key)
        except ValueError as e:
            raise HTTPError(400, "validation_failed", str(e))
        return Response(200, {"token": token, "kid": kid, "expiresAt": rfc3339(expires)})

    @router.route("POST", "/__admin/keys")
    def add_key(req):
        """A new signing key: {publish (default true), current (default false)}."""
        body = req.json()
        kid = keys.add(publish=bool(body.get("publish", True)), current=bool(body.get("current", False)))
        return Response(200, {"kid": kid})

    @router.route("POST", "/__admin/keys/{kid}/publish")
    def publish_key(req):
        if not keys.publish(req.params["kid"]):
            raise HTTPError(404, "not_found", f"no key {req.params['kid']!r}")
        return Response(200, {"kid": req.params["kid"]})

    @router.route("POST", "/__admin/grants")
    def add_grants(req):
        """Grants-page items for a server: {serverId, items}, appended to its feed."""
        body = req.json()
        server_id = _text(body, "serverId", required=True)
        items = body.get("items")
        if not isinstance(items, list) or not all(isinstance(i, dict) for i in items):
            raise HTTPError(400, "validation_failed", "items must be a list of grant objects")
        total = registry.append_grants(state, server_id, items)
        return Response(200, {"serverId": server_id, "stored": len(items), "total": total})

    @router.route("POST", "/__admin/watch-state")
    def add_watch_state(req):
        """Watch-state items for a server's feed: {serverId, items}, each as the feed carries it
        (userId, guid, watched, watchedAt, stateAt, viewCount, rating, ratedAt, ...)."""
        body = req.json()
        server_id = _text(body, "serverId", required=True)
        total = watch.append_states(state, server_id, body.get("items"))
        return Response(200, {"serverId": server_id, "total": total})

    @router.route("GET", "/__admin/watch-events")
    def list_watch_events(req):
        """The watch events a server uploaded and the cloud took: ?serverId=..."""
        return Response(200, {"events": watch.events_of(state, req.arg("serverId"))})

    @router.route("POST", "/__admin/faults")
    def add_fault(req):
        """Requests whose path begins with path are delayed by delayMs and, when status is set,
        answered with it (and body, when given) instead; times > 0 limits how many."""
        body = req.json()
        fault = {"path": _text(body, "path", required=True), "status": int(body.get("status") or 0),
                 "times": int(body.get("times") or 0), "delayMs": int(body.get("delayMs") or 0),
                 "body": body.get("body")}
        if fault["body"] is not None and not isinstance(fault["body"], str):
            raise HTTPError(400, "validation_failed", "body must be a string")
        journal.add_fault(fault)
        return Response(200, fault)

    @router.route("DELETE", "/__admin/faults")
    def clear_faults(req):
        journal.clear_faults()
        return Response(204)

    @router.route("GET", "/__admin/requests")
    def list_requests(req):
        return Response(200, {"requests": journal.listed(req.arg("path"))})

    @router.route("DELETE", "/__admin/requests")
    def clear_requests(req):
        journal.clear_requests()
        return Response(204)


def new_claim_code(state, owner_user_id):
    """A single-use claim token of the owner, in the web app's "oc-" form. Callers hold the lock
    and save."""
    token = "oc-" + secrets.token_urlsafe(16)
    state.section("claimCodes", {})[token] = owner_user_id
    return token


def _library_ids(body):
    """The grant's library list as servers read it: "*", null, or integers. Ids written as text
    (the API's form, "2") would mint a token that every server refuses."""
    value = body.get("libraryIds", "*")
    if value == "*" or value is None:
        return value
    if isinstance(value, list) and all(isinstance(i, int) and not isinstance(i, bool) for i in value):
        return value
    raise HTTPError(400, "validation_failed",
                    'libraryIds must be "*" or an array of integers (e.g. [2]), got ' + json.dumps(value))


def _text(body, key, required=False):
    value = body.get(key, "")
    if value is None:
        value = ""
    if not isinstance(value, str):
        raise HTTPError(400, "validation_failed", f"{key} must be a string")
    if required and not value:
        raise HTTPError(400, "validation_failed", f"{key} is required")
    return value
