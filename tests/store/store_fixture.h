// A store over fresh catalogue and statistics files in a temporary folder, with a clock the
// test sets.
#pragma once

#include <gtest/gtest.h>

#include <atomic>

#include "db/open.h"
#include "store/store.h"
#include "temp_dir.h"

namespace orvo::store {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dbs = db::Open(dir_ / "orvo.db", dir_ / "stats.db");
    ASSERT_TRUE(dbs) << dbs.error().Message();
    dbs_ = *dbs;
    store_ = std::make_unique<Store>(dbs_.catalogue, dbs_.stats);
    store_->SetClock([this] { return clock_.load(); });
    store_->SetWatchDirty([this] { ++dirty_; });
  }
  // Runs a script of statements on the catalogue.
  void exec(const std::string& sql) { ASSERT_TRUE(dbs_.catalogue->Conn(ctx_)->ExecScript(sql)); }
  int64_t count(db::Pool& pool, const std::string& sql) {
    int64_t n = -1;
    auto st = pool.Query(ctx_, sql);
    EXPECT_TRUE(st) << st.error().Message();
    if (st) {
      EXPECT_TRUE(st->One([&](const db::Row& r) { n = r.Int64(0); }));
    }
    return n;
  }

  testing::TempDir dir_;
  base::Context ctx_;
  db::Databases dbs_;
  std::unique_ptr<Store> store_;
  std::atomic<int64_t> clock_{1000};
  std::atomic<int> dirty_{0};
};

}  // namespace orvo::store
