"""Registered servers, their grants feed and its cursors."""
import re

from .encoding import server_hash
from .web import HTTPError

GRANTS_PAGE_SIZE = 50


def check_jwk(jwk):
    if not isinstance(jwk, dict) or not all(isinstance(jwk.get(k), str) for k in ("kty", "crv", "x")):
        raise HTTPError(400, "validation_failed", "publicKey must be a JWK with kty, crv and x")


def register(state, settings, server_id: str, jwk: dict, owner_user_id: str) -> dict:
    """Registers (or re-registers) a server; answers its public record."""
    check_jwk(jwk)
    record = {"serverId": server_id, "serverHash": server_hash(jwk), "directZone": settings.direct_zone,
              "ownerUserId": owner_user_id}
    with state.lock:
        state.section("servers", {})[server_id] = dict(record, publicKey=jwk)
        state.save()
    return record


def append_grants(state, server_id: str, items: list) -> int:
    """Appends items to the server's grants feed; answers the feed's length."""
    with state.lock:
        feed = state.section("grants", {}).setdefault(server_id, [])
        feed.extend(items)
        state.save()
        return len(feed)


# Cursors deliberately hold "+", "&" and "=", which a client must escape in a query.
def cursor_at(position: int) -> str:
    return f"g+{position}&at={position}="


_CURSOR = re.compile(r"^g\+(\d+)&at=(\d+)=$")


def position_of(cursor: str, feed_length: int) -> int:
    if cursor == "":
        return 0
    m = _CURSOR.match(cursor)
    if not m or m.group(1) != m.group(2) or int(m.group(1)) > feed_length:
        raise HTTPError(400, "invalid_cursor", f"unknown cursor {cursor!r}")
    return int(m.group(1))


def grants_page(state, server_id: str, cursor: str) -> dict:
    with state.lock:
        feed = list(state.section("grants", {}).get(server_id, []))
        size = state.section("servers", {}).get(server_id, {}).get("grantsPageSize") or GRANTS_PAGE_SIZE
    start = position_of(cursor, len(feed))
    end = min(start + size, len(feed))
    return {"items": feed[start:end], "nextCursor": cursor_at(end) if end < len(feed) else None,
            "cursorLatest": cursor_at(len(feed))}
