// Part removal: media rows of gone files go, and films and episodes left without media are
// soft-deleted so that their rows, with the users' state, can come back.
#include "store/catalogue_writes.h"

namespace orvo::store {

base::Result<int64_t> CatalogueWrites::RemoveParts(const base::Context& ctx, const std::vector<int64_t>& partIDs) {
  if (partIDs.empty()) return 0;
  auto tx = BeginWrite(ctx);
  if (!tx) return base::Fail(tx.error());
  for (int64_t partID : partIDs) {
    std::optional<int64_t> mediaID;
    {
      auto st = tx->Query("SELECT media_id FROM parts WHERE id = ?", partID);
      if (!st) return base::Fail(st.error());
      auto one = st->One([&](const db::Row& r) { mediaID = r.Int64(0); });
      if (!one) return base::Fail(one.error());
    }
    if (!mediaID) continue;  // already gone
    if (auto r = tx->Exec("DELETE FROM media WHERE id = ?", *mediaID); !r) return base::Fail(r.error());
  }
  auto swept = TrashMedialessItemsTx(ctx, *tx);
  if (!swept) return base::Fail(swept.error());
  if (auto c = tx->Commit(); !c) return base::Fail(c.error());
  return *swept;
}

base::Result<int64_t> CatalogueWrites::TrashMedialessItemsTx(const base::Context&, db::Tx& tx) {
  // The whole catalogue: also films and episodes left without media by an earlier replacement.
  int64_t t = now();
  auto swept = tx.Exec(
      "UPDATE items SET deleted_at = ?, updated_at = ? WHERE deleted_at IS NULL"
      " AND metadata_type IN ('movie', 'episode') AND NOT EXISTS (SELECT 1 FROM media m WHERE m.item_id = items.id)",
      t, t);
  if (!swept) return base::Fail(swept.error());
  return *swept;
}

}  // namespace orvo::store
