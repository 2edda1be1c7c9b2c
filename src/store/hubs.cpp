// Home hubs: recently added, continue watching, and the next-up card of a show or season.
#include <algorithm>
#include <limits>

#include "base/text.h"
#include "store/browse_caches.h"
#include "store/catalogue_reads.h"
#include "store/item_query.h"
#include "store/item_rows.h"

namespace orvo::store {

namespace {

// Reads the cards' items for the principal, in card order; a card whose item no longer reads
// is dropped.
base::Result<std::vector<OnDeckRow>> readCards(const base::Context& ctx, const ItemSource& src,
                                               std::string_view principalID, const std::vector<HubCard>& cards) {
  std::vector<OnDeckRow> out;
  if (cards.empty()) return out;
  std::vector<int64_t> ids;
  ids.reserve(cards.size());
  for (const auto& c : cards) ids.push_back(c.itemID);
  auto items = itemsByIDs(ctx, src, principalID, ids);
  if (!items) return base::Fail(items.error());
  for (const auto& c : cards) {
    auto it = items->find(c.itemID);
    if (it == items->end()) continue;
    out.push_back({it->second, c.playedAt, c.resume});
  }
  return out;
}

// How many of the principal's most recent views continue watching reads first, per card asked.
constexpr int64_t recentViewsPerCard = 8;

// The principal's views since the cutoff (?1 principal, ?2 cutoff, then the allowed ids);
// the episode views with their season and show; the latest view per show among those whose
// season is at least the show's floor (1 when the show has a live numbered season, so
// specials count only without one); and the cards: the anchor itself when unfinished, else
// the first unwatched episode after it; films with a resume offset give their own cards.
constexpr std::string_view continueWatchingHeadSQL =
    "WITH views AS ("
    " SELECT i.id, i.metadata_type AS type, i.parent_id, i.idx, st.watched, st.view_offset_ms, st.last_viewed_at"
    " FROM user_item_state st JOIN items i ON i.id = st.item_id"
    " WHERE st.principal_id = ?1 AND st.last_viewed_at >= ?2 AND i.deleted_at IS NULL";

constexpr std::string_view continueWatchingTailSQL =
    "), episodes AS ("
    " SELECT v.*, se.idx AS season_no, se.parent_id AS show_id"
    " FROM views v JOIN items se ON se.id = v.parent_id"
    " WHERE v.type = 'episode' AND se.deleted_at IS NULL"
    "), anchors AS ("
    // A season number of 1 or more is at least either floor; one below 1 counts only while
    // the show has no live numbered season (floor 0), asked only for such views.
    " SELECT * FROM (SELECT episodes.*, ROW_NUMBER() OVER (PARTITION BY show_id"
    "  ORDER BY last_viewed_at DESC, id DESC) AS rn FROM episodes WHERE season_no >= 1 OR (season_no >= 0"
    "  AND NOT EXISTS (SELECT 1 FROM items s2 WHERE s2.parent_id = show_id AND s2.deleted_at IS NULL"
    "   AND s2.idx >= 1))) WHERE rn = 1"
    "), cards AS MATERIALIZED ("
    " SELECT CASE WHEN a.watched = 0 OR a.view_offset_ms > 0 THEN a.id ELSE COALESCE(("
    // Later episodes of the anchor's season number come before every later season; asking
    // for them first spares reading the later seasons in the common case.
    "   SELECT e.id FROM items s JOIN items e ON e.parent_id = s.id"
    "   WHERE s.parent_id = a.show_id AND s.deleted_at IS NULL AND s.idx = a.season_no"
    "    AND e.deleted_at IS NULL AND e.idx > a.idx AND e.metadata_type = 'episode'"
    "    AND NOT EXISTS (SELECT 1 FROM user_item_state u WHERE u.item_id = e.id AND u.principal_id = ?1"
    "     AND u.watched <> 0)"
    "   ORDER BY e.idx, e.id LIMIT 1), ("
    "   SELECT e.id FROM items s JOIN items e ON e.parent_id = s.id"
    "   WHERE s.parent_id = a.show_id AND s.deleted_at IS NULL AND s.idx > a.season_no"
    "    AND e.deleted_at IS NULL AND e.idx IS NOT NULL AND e.metadata_type = 'episode'"
    "    AND NOT EXISTS (SELECT 1 FROM user_item_state u WHERE u.item_id = e.id AND u.principal_id = ?1"
    "     AND u.watched <> 0)"
    "   ORDER BY s.idx, e.idx, e.id LIMIT 1)) END AS card_id,"
    "  a.last_viewed_at AS played_at, (a.watched = 0 OR a.view_offset_ms > 0) AS resume"
    " FROM anchors a"
    " UNION ALL"
    " SELECT id, last_viewed_at, 1 FROM views WHERE type = 'movie' AND view_offset_ms > 0"
    ") SELECT card_id, played_at, resume FROM cards WHERE card_id IS NOT NULL"
    " ORDER BY played_at DESC, card_id DESC LIMIT ?";

// The scope of next up (?1 the show or season, ?2 the principal): live numbered episodes of
// live seasons; the latest viewed one; and the card chosen from them.
constexpr std::string_view nextUpSeasonScopeSQL = "s.id = ?1";
constexpr std::string_view nextUpShowScopeSQL =
    "s.parent_id = ?1 AND s.idx >= EXISTS (SELECT 1 FROM items s2 WHERE s2.parent_id = ?1"
    " AND s2.deleted_at IS NULL AND s2.idx >= 1)";

constexpr std::string_view nextUpTailSQL =
    "), anchor AS ("
    " SELECT sc.id, sc.ep_no, sc.season_no, u.watched, u.view_offset_ms, u.last_viewed_at"
    " FROM scope sc JOIN user_item_state u ON u.item_id = sc.id AND u.principal_id = ?2"
    " WHERE u.last_viewed_at IS NOT NULL ORDER BY u.last_viewed_at DESC, sc.id DESC LIMIT 1"
    ") SELECT CASE WHEN a.id IS NOT NULL AND (a.watched = 0 OR a.view_offset_ms > 0) THEN a.id ELSE ("
    "  SELECT sc.id FROM scope sc"
    "  WHERE NOT EXISTS (SELECT 1 FROM user_item_state u WHERE u.item_id = sc.id AND u.principal_id = ?2"
    "   AND u.watched <> 0)"
    "   AND CASE WHEN a.id IS NULL THEN sc.season_no >= 0"
    "    ELSE sc.season_no > a.season_no OR (sc.season_no = a.season_no AND sc.ep_no > a.ep_no) END"
    "  ORDER BY sc.season_no, sc.ep_no, sc.id LIMIT 1) END,"
    " COALESCE(a.last_viewed_at, 0), a.id IS NOT NULL AND (a.watched = 0 OR a.view_offset_ms > 0)"
    " FROM (SELECT 1) one LEFT JOIN anchor a";

}  // namespace

base::Result<std::vector<ItemRow>> CatalogueReads::HubItems(const base::Context& ctx, std::string_view principalID,
                                                            std::string_view hub, const AllowedLibs& allowed,
                                                            int64_t limit) {
  if (hub != "recently-added") return base::Fail(base::Error("unknown hub " + base::Quote(hub)));
  auto slice = librarySliceSQL(allowed);
  if (allowed && allowed->empty()) return std::vector<ItemRow>{};

  // The recency key of a top-level item is the newest time added of its live episodes two
  // levels below (the season between may be soft-deleted), which items keep in
  // episodes_added_at, else its own time added. The items with such episodes come from the
  // index of that time (named: by the library's index the planner would read every film), the
  // rest from the index of items by time added; each statement stops after the limit, and the
  // two are merged.
  const std::string topLevel = "i.deleted_at IS NULL AND i.parent_id IS NULL" + slice.text;
  const std::string sql =
      "SELECT id FROM (SELECT * FROM (SELECT i.id, i.episodes_added_at AS k FROM items i"
      " INDEXED BY idx_items_top_episodes_added WHERE " +
      topLevel +
      " AND i.episodes_added_at IS NOT NULL ORDER BY k DESC LIMIT ?) UNION ALL SELECT * FROM (SELECT i.id,"
      " i.added_at AS k FROM items i WHERE " +
      topLevel + " AND i.episodes_added_at IS NULL ORDER BY k DESC LIMIT ?)) ORDER BY k DESC LIMIT ?";
  db::Values values = slice.values;
  values.emplace_back(limit);
  appendValues(values, slice.values);
  values.emplace_back(limit);
  values.emplace_back(limit);
  // The ranking follows the catalogue alone (times added, parents, deletions), so it is kept
  // until the browse log moves; the items carry the principal's state and are read each time.
  auto ranked = keptIDs(ctx, DB(), caches_->recentlyAdded, sql, values, false);
  if (!ranked) return base::Fail(ranked.error());
  return readItemsInOrder(ctx, Items(), principalID, **ranked);
}

base::Result<std::vector<OnDeckRow>> CatalogueReads::ContinueWatching(const base::Context& ctx,
                                                                      std::string_view principalID,
                                                                      const AllowedLibs& allowed, int64_t cutoff,
                                                                      int64_t limit) {
  auto slice = librarySliceSQL(allowed);
  const std::string sql = std::string(continueWatchingHeadSQL) + slice.text + std::string(continueWatchingTailSQL);
  // A card's time is the time of the view that gives it, and which card a view gives depends
  // only on views at least as recent. So the cards from the views since any later time are
  // exactly the true cards of at least that time: kept cards serve every later cutoff (the
  // cutoff follows the clock) by dropping the older ones, until the next write.
  db::Values keyValues{std::string(principalID), limit};
  appendValues(keyValues, slice.values);
  const std::string key = StatementKey(sql, keyValues);
  const uint64_t generation = DB().WriteGeneration();
  if (auto kept = caches_->continueWatching.Get(key, generation); kept && kept->cutoff <= cutoff) {
    std::vector<HubCard> cards;
    for (const HubCard& c : *kept->cards)
      if (c.playedAt >= cutoff) cards.push_back(c);
    return readCards(ctx, Items(), principalID, cards);
  }
  auto cardsSince = [&](int64_t since) -> base::Result<std::vector<HubCard>> {
    db::Values values{std::string(principalID), since};
    appendValues(values, slice.values);
    values.emplace_back(limit);
    std::vector<HubCard> cards;
    auto st = DB().Query(ctx, sql);
    if (!st) return base::Fail(st.error());
    st->BindAll(values);
    auto r = st->Each([&](const db::Row& row) { cards.push_back({row.Int64(0), row.Int64(1), row.Flag(2)}); });
    if (!r) return base::Fail(r.error());
    return cards;
  };

  // So the cards from the views since a later time, when they are `limit` or more, are the
  // answer. The principal's most recent views (by the index of views by time) usually give
  // enough; only when they do not is every view since the cutoff read.
  std::optional<int64_t> since;
  if (limit > 0 && limit <= std::numeric_limits<int64_t>::max() / recentViewsPerCard) {  // < 0: every card
    auto st = DB().Query(ctx,
                         "SELECT last_viewed_at FROM user_item_state WHERE principal_id = ? AND last_viewed_at >= ?"
                         " ORDER BY last_viewed_at DESC LIMIT 1 OFFSET ?",
                         principalID, cutoff, limit * recentViewsPerCard - 1);
    if (!st) return base::Fail(st.error());
    auto r = st->One([&](const db::Row& row) { since = row.Int64(0); });
    if (!r) return base::Fail(r.error());
  }
  auto cards = cardsSince(std::max(since.value_or(cutoff), cutoff));
  if (!cards) return base::Fail(cards.error());
  if (since && *since > cutoff && static_cast<int64_t>(cards->size()) < limit) {
    cards = cardsSince(cutoff);
    if (!cards) return base::Fail(cards.error());
  }
  caches_->continueWatching.Put(key, generation, DB().WriteGeneration(),
                                KeptCards{cutoff, std::make_shared<const std::vector<HubCard>>(*cards)});
  return readCards(ctx, Items(), principalID, *cards);
}

base::Result<std::optional<OnDeckRow>> CatalogueReads::NextUpFor(const base::Context& ctx, std::string_view principalID,
                                                                 int64_t itemID, bool season) {
  std::vector<HubCard> cards;
  {
    auto st =
        DB().Query(ctx,
                   "WITH scope AS (SELECT e.id, e.idx AS ep_no, s.idx AS season_no"
                   " FROM items s JOIN items e ON e.parent_id = s.id"
                   " WHERE e.deleted_at IS NULL AND e.idx IS NOT NULL AND e.metadata_type = 'episode'"
                   " AND s.deleted_at IS NULL AND " +
                       std::string(season ? nextUpSeasonScopeSQL : nextUpShowScopeSQL) + std::string(nextUpTailSQL),
                   itemID, principalID);
    if (!st) return base::Fail(st.error());
    auto r = st->One([&](const db::Row& row) {
      if (!row.IsNull(0)) cards.push_back({row.Int64(0), row.Int64(1), row.Flag(2)});
    });
    if (!r) return base::Fail(r.error());
  }
  auto rows = readCards(ctx, Items(), principalID, cards);
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return std::optional<OnDeckRow>{};
  return std::optional<OnDeckRow>(std::move(rows->front()));
}

}  // namespace orvo::store
