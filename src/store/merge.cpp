// Merging two items of one library into one: the dropped item's media, views and users' state
// move to the kept item, whose state then carries everything both items saw.
#include <algorithm>
#include <vector>

#include "store/metadata_tx.h"
#include "store/watch_sync.h"

namespace orvo::store {

namespace {

// One user's state row, with the times that order its parts.
struct StateRow {
  bool watched = false;
  int64_t offsetMs = 0;
  int64_t viewCount = 0;
  std::optional<double> rating;
  std::optional<int64_t> lastViewedAt;
  int64_t updatedAt = 0;
  std::optional<int64_t> audio;
  std::optional<int64_t> subtitle;
  std::optional<int64_t> watchedAt;
  int64_t stateAt = 0;
  std::optional<int64_t> ratedAt;
  int64_t syncPending = 0;
};

// The columns of a state row in StateRow's order, each prefixed with the table alias.
std::string stateColumns(std::string_view alias) {
  std::string out;
  for (std::string_view c :
       {"watched", "view_offset_ms", "view_count", "rating", "last_viewed_at", "updated_at", "audio_stream_index",
        "subtitle_stream_index", "watched_at", "state_at", "rated_at", "sync_pending"}) {
    out += out.empty() ? "" : ", ";
    out.append(alias).append(".").append(c);
  }
  return out;
}

StateRow scanState(const db::Row& r, int c) {
  return StateRow{r.Flag(c),         r.Int64(c + 1), r.Int64(c + 2),     r.OptReal(c + 3),
                  r.OptInt64(c + 4), r.Int64(c + 5), r.OptInt64(c + 6),  r.OptInt64(c + 7),
                  r.OptInt64(c + 8), r.Int64(c + 9), r.OptInt64(c + 10), r.Int64(c + 11)};
}

// Whether b is strictly newer than a by these times (absent is older than any time); ties keep a.
bool newer(std::optional<int64_t> a, std::optional<int64_t> b) { return b && (!a || *b > *a); }

// A user's state of two merged items as one: each part comes from the row that changed it last,
// so no later act of the user is lost, and the completed views of both count.
StateRow combineState(const StateRow& keep, const StateRow& drop) {
  StateRow out = keep;
  // Playback position: the later viewing.
  if (newer(keep.lastViewedAt, drop.lastViewedAt)) {
    out.offsetMs = drop.offsetMs;
    out.lastViewedAt = drop.lastViewedAt;
  }
  // Watched flag: the later change of the flag (progress alone never un-watches).
  if (drop.stateAt > keep.stateAt) {
    out.watched = drop.watched;
    out.watchedAt = drop.watchedAt;
    out.stateAt = drop.stateAt;
  }
  // Rating: the later rating change; a rating on one side only stays.
  if (newer(keep.ratedAt, drop.ratedAt) || (!keep.ratedAt && !drop.ratedAt && !keep.rating)) {
    out.rating = drop.rating;
    out.ratedAt = drop.ratedAt;
  }
  // Stream choices: the later written row's, else the other's.
  const StateRow& later = drop.updatedAt > keep.updatedAt ? drop : keep;
  const StateRow& earlier = &later == &drop ? keep : drop;
  out.audio = later.audio ? later.audio : earlier.audio;
  out.subtitle = later.subtitle ? later.subtitle : earlier.subtitle;
  out.viewCount = keep.viewCount + drop.viewCount;
  out.updatedAt = std::max(keep.updatedAt, drop.updatedAt);
  out.syncPending = keep.syncPending | drop.syncPending;
  return out;
}

// Writes the combined state of each user who has rows on both items onto keep's row.
base::Result<void> combineSharedState(db::Tx& tx, int64_t keepID, int64_t dropID) {
  struct Shared {
    std::string principal;
    StateRow keep, drop;
  };
  std::vector<Shared> shared;
  {
    auto st = tx.Query("SELECT k.principal_id, " + stateColumns("k") + ", " + stateColumns("d") +
                           " FROM user_item_state k JOIN user_item_state d ON d.principal_id = k.principal_id"
                           " AND d.item_id = ? WHERE k.item_id = ?",
                       dropID, keepID);
    if (!st) return base::Fail(st.error());
    auto done = st->Each([&](const db::Row& r) { shared.push_back({r.Text(0), scanState(r, 1), scanState(r, 13)}); });
    if (!done) return base::Fail(done.error());
  }
  for (const auto& s : shared) {
    StateRow c = combineState(s.keep, s.drop);
    auto r = tx.Exec(
        "UPDATE user_item_state SET watched = ?, view_offset_ms = ?, view_count = ?, rating = ?,"
        " last_viewed_at = ?, updated_at = ?, audio_stream_index = ?, subtitle_stream_index = ?, watched_at = ?,"
        " state_at = ?, rated_at = ?, sync_pending = ? WHERE principal_id = ? AND item_id = ?",
        c.watched, c.offsetMs, c.viewCount, c.rating, c.lastViewedAt, c.updatedAt, c.audio, c.subtitle, c.watchedAt,
        c.stateAt, c.ratedAt, c.syncPending, s.principal, keepID);
    if (!r) return base::Fail(r.error());
  }
  return {};
}

// An item's parent and grandparent, and whether each is live (an absent one counts as live).
struct Ancestry {
  std::optional<int64_t> parent, grandparent;
  std::optional<int64_t> idx;
  bool live = true;
};
base::Result<Ancestry> ancestry(db::Tx& tx, int64_t itemID) {
  auto st = tx.Query(
      "SELECT i.parent_id, i.idx, par.parent_id, par.deleted_at IS NULL, gp.id IS NULL OR gp.deleted_at IS NULL"
      " FROM items i LEFT JOIN items par ON par.id = i.parent_id LEFT JOIN items gp ON gp.id = par.parent_id"
      " WHERE i.id = ?",
      itemID);
  if (!st) return base::Fail(st.error());
  Ancestry a;
  auto one = st->One([&](const db::Row& r) {
    a.parent = r.OptInt64(0);
    a.idx = r.OptInt64(1);
    a.grandparent = r.OptInt64(2);
    a.live = !a.parent || (r.Flag(3) && r.Flag(4));
  });
  if (!one) return base::Fail(one.error());
  return a;
}

// A revived episode must not stay under a soft-deleted season or show: emptying the trash
// would delete it with them. It moves to the dropped episode's live place, where its new media
// lies; when that place is gone too, its own season and show come back.
base::Result<void> keepUnderLiveAncestors(db::Tx& tx, int64_t keepID, int64_t dropID, int64_t nowMs) {
  auto keep = ancestry(tx, keepID);
  if (!keep) return base::Fail(keep.error());
  if (keep->live) return {};
  auto drop = ancestry(tx, dropID);
  if (!drop) return base::Fail(drop.error());
  if (drop->parent && drop->live) {
    auto r = tx.Exec("UPDATE items SET parent_id = ?, idx = COALESCE(?, idx) WHERE id = ?", *drop->parent, drop->idx,
                     keepID);
    if (!r) return base::Fail(r.error());
    return {};
  }
  for (auto id : {keep->parent, keep->grandparent}) {
    if (!id) continue;
    auto r = tx.Exec("UPDATE items SET deleted_at = NULL, updated_at = ? WHERE id = ? AND deleted_at IS NOT NULL",
                     nowMs, *id);
    if (!r) return base::Fail(r.error());
  }
  return {};
}

}  // namespace

base::Result<void> mergeItems(db::Tx& tx, int64_t keepID, int64_t dropID, int64_t nowMs) {
  if (auto r = tx.Exec("UPDATE media SET item_id = ? WHERE item_id = ?", keepID, dropID); !r) {
    return base::Fail(r.error());
  }
  if (auto r = tx.Exec("UPDATE user_item_views SET item_id = ? WHERE item_id = ?", keepID, dropID); !r) {
    return base::Fail(r.error());
  }
  if (auto r = combineSharedState(tx, keepID, dropID); !r) return base::Fail(r.error());
  // Users without a row on keep take the dropped row as it is; the rest were combined above.
  if (auto r = tx.Exec("UPDATE OR IGNORE user_item_state SET item_id = ? WHERE item_id = ?", keepID, dropID); !r) {
    return base::Fail(r.error());
  }
  if (auto r = tx.Exec("DELETE FROM user_item_state WHERE item_id = ?", dropID); !r) return base::Fail(r.error());
  if (auto r = tx.Exec("UPDATE items SET deleted_at = NULL, updated_at = ? WHERE id = ?", nowMs, keepID); !r) {
    return base::Fail(r.error());
  }
  if (auto r = keepUnderLiveAncestors(tx, keepID, dropID, nowMs); !r) return base::Fail(r.error());
  if (auto r = tx.Exec("DELETE FROM items WHERE id = ?", dropID); !r) return base::Fail(r.error());
  return markWatchPending(tx, keepID);
}

}  // namespace orvo::store
