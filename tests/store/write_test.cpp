// BeginWrite and the store's behaviour under concurrent writers.
#include <thread>

#include "store/activity.h"
#include "store/tasks.h"
#include "store_fixture.h"

namespace orvo::store {
namespace {

using WriteTest = StoreTest;

TEST_F(WriteTest, BeginWriteHoldsTheWriteLock) {
  auto tx = store_->BeginWrite(ctx_);
  ASSERT_TRUE(tx);
  // Another writer waits for the lock; a short deadline shows it is taken.
  std::thread other([&] {
    auto ctx = ctx_.WithTimeout(std::chrono::milliseconds(200));
    // Asks for SQLite's write lock at once, where a plain BEGIN would put it off until the first
    // write.
    auto r = dbs_.catalogue->Conn(ctx)->Exec("BEGIN IMMEDIATE");
    ASSERT_FALSE(r);
    EXPECT_TRUE(db::IsBusy(r.error())) << r.error().Message();
  });
  // The join must come before the commit, since committing first could free the lock and let the
  // other BEGIN IMMEDIATE succeed.
  other.join();
  ASSERT_TRUE(tx->Exec("INSERT INTO cloud_state(key, value, updated_at) VALUES ('k', 'v', 1)"));
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(*store_->CloudState(ctx_, "k"), "v");
}

TEST_F(WriteTest, ConcurrentOperationsSettle) {
  constexpr int threads = 6, perThread = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop changes it while earlier threads still run.
    ts.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        // The chain stops at the first failed call, so an iteration adds at most one to failures.
        bool ok = store_->SetCloudState(ctx_, "k" + std::to_string(t), std::to_string(i)).has_value() &&
                  store_->AppendActivity(ctx_, {0, 0, "k", "info", "x", "", 0, 0}).has_value() &&
                  store_->SetTaskResult(ctx_, "task" + std::to_string(t), i, "ok", "", 1).has_value() &&
                  store_->TaskStates(ctx_).has_value();
        if (!ok) ++failures;
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Each full iteration appends one identical activity, so 6 * 40 = 240 must remain, none lost or
  // merged.
  EXPECT_EQ(store_->ListActivities(ctx_, 0, 0)->Total, threads * perThread);
}

}  // namespace
}  // namespace orvo::store
