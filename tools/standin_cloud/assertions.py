"""Checks of the server assertions (EdDSA tokens a server signs with its own identity key) and the
opaque access tokens the cloud gives for them."""
import json
import secrets
import time

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from .encoding import b64url_decode
from .web import HTTPError

# The longest lifetime a server may give its assertion.
MAX_ASSERTION_LIFETIME = 300
ACCESS_TOKEN_TTL = 3600


def verify(token: str, jwk: dict, server_id: str, audience: str):
    """Raises HTTPError 401 unless token is an unexpired assertion of server_id for audience,
    signed with the Ed25519 key jwk."""
    try:
        header_b64, payload_b64, signature_b64 = token.split(".")
        header = json.loads(b64url_decode(header_b64))
        claims = json.loads(b64url_decode(payload_b64))
        signature = b64url_decode(signature_b64)
    except (ValueError, TypeError):
        raise HTTPError(401, "invalid_assertion", "assertion is not a compact JWT")
    if header.get("alg") != "EdDSA":
        raise HTTPError(401, "invalid_assertion", "assertion must be signed with EdDSA")
    try:
        key = Ed25519PublicKey.from_public_bytes(b64url_decode(jwk["x"]))
        key.verify(signature, (header_b64 + "." + payload_b64).encode("ascii"))
    except (InvalidSignature, ValueError, KeyError):
        raise HTTPError(401, "invalid_assertion", "assertion signature does not verify")
    now = int(time.time())
    aud = claims.get("aud")
    if claims.get("iss") != server_id or claims.get("sub") != server_id:
        raise HTTPError(401, "invalid_assertion", "assertion is not issued by this server")
    if not isinstance(aud, list) or audience not in aud:
        raise HTTPError(401, "invalid_assertion", f"assertion audience must hold {audience!r}")
    exp, iat = claims.get("exp"), claims.get("iat")
    if not isinstance(exp, int) or not isinstance(iat, int) or exp <= now or exp - iat > MAX_ASSERTION_LIFETIME:
        raise HTTPError(401, "invalid_assertion", "assertion is expired or lives too long")
    if not claims.get("jti"):
        raise HTTPError(401, "invalid_assertion", "assertion has no jti")
    return claims


def bearer(req) -> str:
    value = req.headers.get("Authorization", "")
    return value[len("Bearer "):] if value.startswith("Bearer ") else ""


def issue_access_token(state, server_id: str):
    token = "st-" + secrets.token_urlsafe(24)
    with state.lock:
        state.section("accessTokens", {})[token] = {"serverId": server_id, "expiresAt": int(time.time()) + ACCESS_TOKEN_TTL}
        state.save()
    return token, ACCESS_TOKEN_TTL


def server_of_access_token(state, req, server_id: str):
    """The registered server record for a request carrying an access token of server_id. A token
    that is unknown, expired or of another server answers 401; a server the cloud forgot 404."""
    token = bearer(req)
    with state.lock:
        entry = state.section("accessTokens", {}).get(token)
        if entry is None or entry["expiresAt"] <= time.time() or entry["serverId"] != server_id:
            raise HTTPError(401, "unauthorized", "access token is missing, expired or of another server")
        server = state.section("servers", {}).get(server_id)
    if server is None or server.get("forgotten"):
        raise HTTPError(404, "not_found", f"no server {server_id}")
    return server
