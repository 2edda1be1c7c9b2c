// Provider metadata apply: a matched movie's (or show's) fetched facts written onto the
// catalogue under the item's NFO fields, with its ratings, genres and external ids.
#include "store/provider_apply.h"

#include "base/provider_id.h"
#include "base/text.h"
#include "store/metadata_store.h"
#include "store/metadata_tx.h"
#include "store/probed_rows.h"

namespace orvo::store {

namespace {

// Only the 26 ASCII capitals change. Other bytes, such as those of a UTF-8 sequence, come back as
// they were, so the result does not depend on the locale.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

}  // namespace

// Prefers the first rating whose provider equals the id taken from ProviderBase, ignoring ASCII
// case, and otherwise takes the first in the list. With ratings a = 7.1 and B = 6.8, the id "b"
// gives 6.8 and the id "c" gives 7.1. An empty list gives nullopt, which applyItemFields writes
// over the stored rating.
std::optional<double> primaryRating(const ProviderApply& rec) {
  if (rec.Ratings.empty()) return std::nullopt;
  std::string name = base::ProviderID(rec.ProviderBase);
  if (!name.empty()) {
    for (const auto& r : rec.Ratings) {
      if (!r.Provider.empty() && equalFoldASCII(r.Provider, name)) return r.Value;
    }
  }
  return rec.Ratings.front().Value;
}

// Only guid, title and sort_title survive a missing value, because a null bound there falls
// through COALESCE to the stored column. The other columns are overwritten even when rec has
// nothing for them, so rec must already carry the local fields that are to win.
base::Result<void> applyItemFields(db::Tx& tx, int64_t itemID, const ProviderApply& rec, bool setGUID, int64_t nowMs) {
  // A record without a title never blanks the one the scan gave.
  std::optional<std::string_view> title, sortTitle;
  // Title and sort title are set or left together, so a kept title never ends up with a sort title
  // from the record.
  if (!base::TrimSpace(rec.Title).empty()) title = rec.Title, sortTitle = rec.SortTitle;
  auto r = tx.Exec(
      "UPDATE items SET guid = COALESCE(?, guid), title = COALESCE(?, title), sort_title = COALESCE(?, sort_title),"
      " year = ?, summary = ?, tagline = ?, content_rating = ?, studio = ?, release_date = ?, runtime_ms = ?,"
      " rating = ?, updated_at = ? WHERE id = ?",
      setGUID ? std::optional<std::string_view>(rec.GUID) : std::nullopt, title, sortTitle, rec.Year, rec.Summary,
      rec.Tagline, rec.ContentRating, rec.Studio, db::NullIfEmpty(rec.ReleaseDate), rec.RuntimeMs, primaryRating(rec),
      nowMs, itemID);
  if (!r) return base::Fail(r.error());
  return {};
}

// Deleting first drops ids the new record no longer lists; an upsert alone would leave them
// behind. An empty map therefore leaves the item without external ids.
base::Result<void> replaceExternalIDs(db::Tx& tx, int64_t itemID, const std::map<std::string, std::string>& ids) {
  if (auto r = tx.Exec("DELETE FROM item_external_ids WHERE item_id = ?", itemID); !r) return base::Fail(r.error());
  return upsertExternalIDs(tx, itemID, ids);
}

base::Result<void> replaceRatings(db::Tx& tx, int64_t itemID, const std::vector<ItemRating>& ratings) {
  if (auto r = tx.Exec("DELETE FROM item_ratings WHERE item_id = ?", itemID); !r) return base::Fail(r.error());
  for (const auto& rating : ratings) {
    // The row is keyed by item and provider, so a rating without a provider is skipped. If a
    // provider appears twice, the later entry wins through the upsert.
    if (rating.Provider.empty()) continue;
    auto r = tx.Exec(
        "INSERT INTO item_ratings(item_id, provider, value, votes) VALUES (?, ?, ?, ?)"
        " ON CONFLICT(item_id, provider) DO UPDATE SET value = excluded.value, votes = excluded.votes",
        itemID, rating.Provider, rating.Value, rating.Votes);
    if (!r) return base::Fail(r.error());
  }
  return {};
}

// The overlay must run first: it changes rec in place, and each later write reads from it. Nothing
// is committed here, so the caller's transaction keeps the steps together.
base::Result<void> applyMetadataTx(db::Tx& tx, int64_t itemID, ProviderApply& rec, int64_t nowMs) {
  if (auto r = overlayLocalFields(tx, itemID, rec); !r) return base::Fail(r.error());
  if (auto r = applyItemFields(tx, itemID, rec, false, nowMs); !r) return base::Fail(r.error());
  if (auto r = replaceExternalIDs(tx, itemID, rec.ExternalIDs); !r) return base::Fail(r.error());
  if (auto r = replaceRatings(tx, itemID, rec.Ratings); !r) return base::Fail(r.error());
  if (auto r = replaceGenres(tx, itemID, rec.Genres); !r) return base::Fail(r.error());
  // A refresh keeps the item's identity, so the users' state is not uploaded again.
  auto r = tx.Exec(
      "UPDATE item_metadata_state SET provider_base = ?, metadata_etag = ?, images_etag = ?, refreshed_at = ?,"
      " refresh_pending = 0, refresh_priority = 0, refresh_after = 0, refresh_attempts = 0 WHERE item_id = ?",
      rec.ProviderBase, rec.MetadataETag, rec.ImagesETag, nowMs, itemID);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<void> MetadataStore::ApplyProviderMetadata(const base::Context& ctx, int64_t itemID,
                                                        const ProviderApply& rec) {
  auto tx = BeginWrite(ctx);
  if (!tx) return base::Fail(tx.error());
  // applyMetadataTx modifies its record, so it works on a copy of the caller's const one.
  ProviderApply local = rec;
  if (auto r = applyMetadataTx(*tx, itemID, local, now()); !r) return base::Fail(r.error());
  return tx->Commit();
}

base::Result<ApplyResult> MetadataStore::ApplyProviderMatch(const base::Context& ctx, int64_t itemID,
                                                            const ProviderApply& rec) {
  auto tx = BeginWrite(ctx);
  if (!tx) return base::Fail(tx.error());
  int64_t t = now();
  // The identity is settled before the metadata, and the writes below go to the item id this
  // returns rather than to the itemID passed in.
  auto res = applyGuidTx(*tx, itemID, GuidApply{rec.GUID, rec.ProviderBase, rec.Score, rec.IfUnmatched, false}, t);
  if (!res) return base::Fail(res.error());
  // A skipped match returns before any metadata is written and without a commit.
  if (res->Skipped) return res;
  ProviderApply local = rec;
  if (auto r = applyMetadataTx(*tx, res->ItemID, local, t); !r) return base::Fail(r.error());
  if (auto c = tx->Commit(); !c) return base::Fail(c.error());
  return res;
}

}  // namespace orvo::store
