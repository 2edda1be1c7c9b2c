"""Byte and time encodings the cloud protocol uses."""
import base64
import datetime
import hashlib
import json


def b64url(data: bytes) -> str:
    """Unpadded URL-safe base64, as JWKs and JWTs carry it."""
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def rfc3339(unix_seconds: float) -> str:
    """UTC RFC 3339 without fraction."""
    t = datetime.datetime.fromtimestamp(int(unix_seconds), tz=datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def canonical_json(value) -> bytes:
    """Sorted keys, no blanks, no HTML or non-ASCII escaping."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def server_hash(public_jwk: dict) -> str:
    """The first 26 characters of the lower-case unpadded base32 SHA-256 of the JWK's canonical
    form (its kty, crv and x members)."""
    table = {k: public_jwk[k] for k in ("crv", "kty", "x")}
    digest = hashlib.sha256(canonical_json(table)).digest()
    return base64.b32encode(digest).decode("ascii").rstrip("=").lower()[:26]
