// Matchable items and the record of a match decision: canonical GUID, provider entry and
// score, with a merge into a same-library holder of the GUID.
#include "store/guid_apply.h"

#include "store/item_query.h"
#include "store/metadata_store.h"
#include "store/metadata_tx.h"
#include "store/watch_sync.h"

namespace orvo::store {

namespace {

// Live films and shows with the smallest part path (bytewise) of each; FROM items i follows.
constexpr std::string_view matchableSQL =
    "SELECT i.id, i.title, i.year,"
    " COALESCE((SELECT MIN(p.path) FROM media m JOIN parts p ON p.media_id = m.id WHERE m.item_id = i.id), '')"
    " FROM items i WHERE i.deleted_at IS NULL AND i.metadata_type IN ('movie', 'show')";

// The indexes follow matchableSQL's columns. ExternalIDs stays empty here; the callers fill it
// once their statement is finished.
MatchableItem scanMatchable(const db::Row& r) {
  return MatchableItem{r.Int64(0), r.Text(1), r.OptInt64(2), {}, r.Text(3)};
}

// The item's library and its identity as the watch-state upload names it (the match state's
// canonical GUID, else items.guid); nullopt for an unknown id.
struct ItemIdentity {
  int64_t libraryID = 0;
  std::string identity;
};
// The left join keeps items without a match state. The state's GUID comes first because it can
// differ from items.guid: applyGuidTx records it even when another item holds that GUID.
base::Result<std::optional<ItemIdentity>> itemIdentity(db::Tx& tx, int64_t itemID) {
  auto st = tx.Query(
      "SELECT i.library_id, COALESCE(s.provider_guid, i.guid) FROM items i"
      " LEFT JOIN item_metadata_state s ON s.item_id = i.id WHERE i.id = ?",
      itemID);
  if (!st) return base::Fail(st.error());
  std::optional<ItemIdentity> out;
  auto one = st->One([&](const db::Row& r) { out = ItemIdentity{r.Int64(0), r.Text(1)}; });
  if (!one) return base::Fail(one.error());
  return out;
}

}  // namespace

// Only items without a match state are listed, so an item leaves the list once a GUID is applied
// and returns after ResetItemMetadataState.
base::Result<std::vector<MatchableItem>> MetadataStore::MatchableItems(const base::Context& ctx, int64_t libraryID) {
  std::vector<MatchableItem> out;
  {
    auto st = DB().Query(ctx,
                         std::string(matchableSQL) +
                             " AND i.library_id = ? AND NOT EXISTS"
                             " (SELECT 1 FROM item_metadata_state s WHERE s.item_id = i.id) ORDER BY i.id",
                         libraryID);
    if (!st) return base::Fail(st.error());
    auto done = st->Each([&](const db::Row& r) { out.push_back(scanMatchable(r)); });
    if (!done) return base::Fail(done.error());
  }
  // The list statement is finished before the per-item reads take connections of their own.
  for (auto& item : out) {
    auto ids = externalIDs(ctx, DB(), item.ID);
    if (!ids) return base::Fail(ids.error());
    item.ExternalIDs = std::move(*ids);
  }
  return out;
}

// Unlike the list, this also returns an item that is already matched. A deleted item, or one that
// is neither film nor show, gives nullopt just as an unknown id does.
base::Result<std::optional<MatchableItem>> MetadataStore::MatchableItemByID(const base::Context& ctx, int64_t itemID) {
  std::optional<MatchableItem> out;
  {
    auto st = DB().Query(ctx, std::string(matchableSQL) + " AND i.id = ?", itemID);
    if (!st) return base::Fail(st.error());
    auto one = st->One([&](const db::Row& r) { out = scanMatchable(r); });
    if (!one) return base::Fail(one.error());
  }
  if (!out) return out;
  auto ids = externalIDs(ctx, DB(), itemID);
  if (!ids) return base::Fail(ids.error());
  out->ExternalIDs = std::move(*ids);
  return out;
}

// An empty string means the item has no match state; that is not an error.
base::Result<std::string> MetadataStore::ItemProviderGUID(const base::Context& ctx, int64_t itemID) {
  auto st = DB().Query(ctx, "SELECT provider_guid FROM item_metadata_state WHERE item_id = ?", itemID);
  if (!st) return base::Fail(st.error());
  std::string guid;
  auto one = st->One([&](const db::Row& r) { guid = r.Text(0); });
  if (!one) return base::Fail(one.error());
  return guid;
}

// Without its row the item counts as unmatched again, so an IfUnmatched apply goes through.
// items.guid keeps its value, and an item without a state is no error.
base::Result<void> MetadataStore::ResetItemMetadataState(const base::Context& ctx, int64_t itemID) {
  auto r = DB().Exec(ctx, "DELETE FROM item_metadata_state WHERE item_id = ?", itemID);
  if (!r) return base::Fail(r.error());
  return {};
}

// The merge, the GUID and the match state share one transaction, so a failure at any step leaves
// none of them behind.
base::Result<ApplyResult> MetadataStore::ApplyProviderGuid(const base::Context& ctx, int64_t itemID,
                                                           const GuidApply& g) {
  auto tx = BeginWrite(ctx);
  if (!tx) return base::Fail(tx.error());
  auto res = applyGuidTx(*tx, itemID, g, now());
  if (!res) return base::Fail(res.error());
  if (res->Skipped) return res;  // the transaction rolls back: nothing was written
  if (auto c = tx->Commit(); !c) return base::Fail(c.error());
  return res;
}

// --- helpers ---

base::Result<std::optional<GuidHolder>> guidHolder(db::Tx& tx, std::string_view guid) {
  // Deleted items are not filtered out, so they still hold their GUID.
  auto st = tx.Query("SELECT id, library_id FROM items WHERE guid = ?", guid);
  if (!st) return base::Fail(st.error());
  std::optional<GuidHolder> out;
  auto one = st->One([&](const db::Row& r) { out = GuidHolder{r.Int64(0), r.Int64(1)}; });
  if (!one) return base::Fail(one.error());
  return out;
}

// An item's own GUID counts as available to it; an empty one is available to nobody.
base::Result<bool> guidAvailable(db::Tx& tx, std::string_view guid, int64_t itemID) {
  if (guid.empty()) return false;
  auto holder = guidHolder(tx, guid);
  if (!holder) return base::Fail(holder.error());
  return !*holder || (*holder)->id == itemID;
}

base::Result<bool> hasMetadataState(db::Tx& tx, int64_t itemID) {
  auto st = tx.Query("SELECT COUNT(*) FROM item_metadata_state WHERE item_id = ?", itemID);
  if (!st) return base::Fail(st.error());
  int64_t n = 0;
  auto one = st->One([&](const db::Row& r) { n = r.Int64(0); });
  if (!one) return base::Fail(one.error());
  return n > 0;
}

// Say item 12 gets a GUID that item 7 holds. In the same library 12 is merged into 7, and the
// result has ItemID 7 and MergedFrom 12. In another library, or with NoMerge, 12 keeps its
// items.guid and GUIDApplied is false, yet its match state still records the GUID. The caller owns
// the commit, and must not commit after an error, as a merge may already be written.
base::Result<ApplyResult> applyGuidTx(db::Tx& tx, int64_t itemID, const GuidApply& g, int64_t nowMs) {
  // Read before any write: the last step compares this old identity with the new GUID, and the
  // state upsert would overwrite it.
  auto item = itemIdentity(tx, itemID);
  if (!item) return base::Fail(item.error());
  if (!*item) return base::Fail(ErrNoRows);
  // Tested ahead of the empty GUID, so an already matched item is skipped rather than failed.
  if (g.IfUnmatched) {
    auto matched = hasMetadataState(tx, itemID);
    if (!matched) return base::Fail(matched.error());
    if (*matched) return ApplyResult{true, itemID, 0, false};
  }
  // An empty GUID would become nobody's identity yet match every empty lookup.
  if (g.GUID.empty()) return base::Fail(ErrEmptyGUID);

  ApplyResult res{false, itemID, 0, true};
  auto holder = guidHolder(tx, g.GUID);
  if (!holder) return base::Fail(holder.error());
  // An item that already holds the GUID is no conflict and takes the plain path.
  if (*holder && (*holder)->id != itemID) {
    if ((*holder)->libraryID == (*item)->libraryID && !g.NoMerge) {
      if (auto m = mergeItems(tx, (*holder)->id, itemID, nowMs); !m) return base::Fail(m.error());
      // The holder survives the merge, so the writes below must go to its id and no longer to
      // itemID.
      res.ItemID = (*holder)->id;
      res.MergedFrom = itemID;
    } else {
      res.GUIDApplied = false;
    }
  }
  if (res.GUIDApplied) {
    auto r = tx.Exec("UPDATE items SET guid = ?, updated_at = ? WHERE id = ?", g.GUID, nowMs, res.ItemID);
    if (!r) return base::Fail(r.error());
  }
  // A first match starts with a refresh pending. On a later one the CASE reads the old row: a
  // changed GUID, or an item never refreshed (refreshed_at 0), sets the flag to 1, while the same
  // GUID on a refreshed item leaves it as it was. The retry delay and attempt count start over
  // either way.
  auto up = tx.Exec(
      "INSERT INTO item_metadata_state(item_id, provider_base, provider_guid, match_score, matched_at,"
      " refreshed_at, refresh_pending) VALUES (?, ?, ?, ?, ?, 0, 1)"
      " ON CONFLICT(item_id) DO UPDATE SET provider_base = excluded.provider_base,"
      " match_score = excluded.match_score, matched_at = excluded.matched_at,"
      " refresh_pending = CASE WHEN provider_guid <> excluded.provider_guid OR refreshed_at = 0 THEN 1"
      " ELSE refresh_pending END, refresh_after = 0, refresh_attempts = 0, provider_guid = excluded.provider_guid",
      res.ItemID, g.ProviderBase, g.GUID, g.Score, nowMs);
  if (!up) return base::Fail(up.error());
  // The upload names items by canonical GUID: state goes up again only under a new identity
  // (the merge has marked the survivor already); the same GUID again uploads nothing.
  if (res.MergedFrom == 0 && (*item)->identity != g.GUID) {
    // This also runs when GUIDApplied is false, because the identity comes from the match state
    // just written and not from items.guid.
    if (auto r = markWatchPending(tx, res.ItemID); !r) return base::Fail(r.error());
  }
  return res;
}

}  // namespace orvo::store
