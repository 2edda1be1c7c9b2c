"""Watch-state sync: the watch events servers upload, and the watch-state feed they page through.

Uploaded events are kept per server (GET /__admin/watch-events lists them); an event whose id was
taken before counts as a duplicate, one that lacks a field or names an unknown kind is rejected.
The feed is filled by POST /__admin/watch-state; its cursors are feed positions as decimal text,
"0" being the beginning."""
from .web import HTTPError

EVENT_KINDS = ("scrobble", "unscrobble", "rate")
MAX_PAGE = 500


def record_events(state, server_id: str, events) -> dict:
    if not isinstance(events, list):
        raise HTTPError(400, "validation_failed", "events must be a list")
    accepted, duplicates, rejected = 0, 0, []
    with state.lock:
        kept = state.section("watchEvents", {}).setdefault(server_id, [])
        seen = {e["id"] for e in kept}
        for event in events:
            reason = _invalid(event)
            if reason:
                rejected.append({"id": event.get("id", "") if isinstance(event, dict) else "", "reason": reason})
            elif event["id"] in seen:
                duplicates += 1
            else:
                seen.add(event["id"])
                kept.append(event)
                accepted += 1
        state.save()
    return {"accepted": accepted, "duplicates": duplicates, "rejected": rejected}


def _invalid(event) -> str:
    if not isinstance(event, dict):
        return "not_an_object"
    for key in ("id", "userId", "guid", "at"):
        if not isinstance(event.get(key), str) or not event[key]:
            return "missing_" + key
    if event.get("event") not in EVENT_KINDS:
        return "unknown_event"
    if event["event"] == "rate" and "value" not in event:
        return "missing_value"
    return ""


def events_of(state, server_id: str) -> list:
    with state.lock:
        return list(state.section("watchEvents", {}).get(server_id, []))


def append_states(state, server_id: str, items) -> int:
    """Appends watch-state items to the server's feed, numbering them; answers the feed's length."""
    if not isinstance(items, list) or not all(isinstance(i, dict) for i in items):
        raise HTTPError(400, "validation_failed", "items must be a list of watch-state objects")
    with state.lock:
        feed = state.section("watchState", {}).setdefault(server_id, [])
        for item in items:
            feed.append(dict(item, seq=str(len(feed) + 1)))
        state.save()
        return len(feed)


def latest_cursor(state, server_id: str) -> str:
    """The cursor after the feed's last item; "" while the feed is empty."""
    with state.lock:
        length = len(state.section("watchState", {}).get(server_id, []))
    return str(length) if length else ""


def page(state, server_id: str, cursor: str, limit: str, user_id: str) -> dict:
    with state.lock:
        feed = list(state.section("watchState", {}).get(server_id, []))
    if not cursor.isdigit() or int(cursor) > len(feed):
        raise HTTPError(400, "invalid_cursor", f"unknown cursor {cursor!r}")
    try:
        size = max(1, min(int(limit or MAX_PAGE), MAX_PAGE))
    except ValueError:
        raise HTTPError(400, "validation_failed", f"limit {limit!r} is not a number")
    items, position = [], int(cursor)
    while position < len(feed) and len(items) < size:
        if not user_id or feed[position].get("userId") == user_id:
            items.append(feed[position])
        position += 1
    more = any(not user_id or f.get("userId") == user_id for f in feed[position:])
    return {"items": items, "nextCursor": str(position) if more else None, "cursorLatest": str(len(feed))}
