// A small catalogue for the metadata tests: films, a show tree, users' state rows and
// match decisions.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "store/guid_apply.h"
#include "store/local_assets.h"
#include "store/provider_apply.h"
#include "store/refresh_queue.h"
#include "write_fixture.h"

namespace orvo::store {

class MetadataFixture : public WriteFixture {
 protected:
  static constexpr const char* kBase = "http://127.0.0.1:9/tmdb";

  // A film of the library from one file; answers its item id.
  int64_t movie(int64_t libraryID, const std::string& path, const std::string& hash,
                const std::string& title = "A Film") {
    return commitOne(libraryID, file(path, hash, title)).ItemID;
  }

  // Records a match of the item to the GUID.
  ApplyResult match(int64_t itemID, const std::string& guid, bool noMerge = false) {
    auto r = store_->ApplyProviderGuid(ctx_, itemID, GuidApply{guid, kBase, 0.9, false, noMerge});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : ApplyResult{};
  }

  // Writes an NFO provenance row with its fields and applies them, as the asset stage does.
  void nfo(int64_t itemID, const LocalFields& f) {
    auto tx = store_->BeginWrite(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(store_->UpsertLocalAssetTx(ctx_, *tx, LocalAsset{itemID, "nfo", "/m/x.nfo", 10, 20, f}));
    ASSERT_TRUE(store_->ApplyLocalFieldsTx(ctx_, *tx, itemID, f));
    ASSERT_TRUE(tx->Commit());
  }

  // Genre names of the item, in name order.
  std::vector<std::string> genres(int64_t itemID) {
    return texts(
        "SELECT t.name FROM taggings g JOIN tags t ON t.id = g.tag_id WHERE g.item_id = ? AND t.type = 'genre'"
        " ORDER BY t.name",
        itemID);
  }
  std::map<std::string, std::string> externalIDs(int64_t itemID) {
    std::map<std::string, std::string> out;
    auto st =
        dbs_.catalogue->Query(ctx_, "SELECT provider, external_id FROM item_external_ids WHERE item_id = ?", itemID);
    EXPECT_TRUE(st);
    if (st) {
      EXPECT_TRUE(st->Each([&](const db::Row& r) { out[r.Text(0)] = r.Text(1); }));
    }
    return out;
  }
  std::vector<std::string> texts(const std::string& sql, int64_t arg) {
    std::vector<std::string> out;
    auto st = dbs_.catalogue->Query(ctx_, sql, arg);
    EXPECT_TRUE(st) << st.error().Message();
    if (st) {
      EXPECT_TRUE(st->Each([&](const db::Row& r) { out.push_back(r.Text(0)); }));
    }
    return out;
  }
  // The user watched the item once, long ago.
  void watchedBy(const std::string& user, int64_t itemID) {
    auto r = dbs_.catalogue->Exec(ctx_,
                                  "INSERT INTO user_item_state(principal_id, item_id, watched, view_count,"
                                  " last_viewed_at, updated_at, watched_at, state_at) VALUES (?, ?, 1, 1, 1, 1, 1, 1)",
                                  user, itemID);
    ASSERT_TRUE(r) << r.error().Message();
  }
  int64_t syncBits(const std::string& user, int64_t itemID) {
    return scalar("SELECT sync_pending FROM user_item_state WHERE principal_id = '" + user + "' AND item_id = ?",
                  itemID);
  }
};

}  // namespace orvo::store
