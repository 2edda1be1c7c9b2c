/*
 * Checks the cloud_state key-value table through the store: reads of missing keys, overwrites with
 * their time stamp, and cancelled reads.
 */
#include "store_fixture.h"

namespace orvo::store {
namespace {

using ServerStateTest = StoreTest;

TEST_F(ServerStateTest, MissingKeyReadsEmptyAndUpsertReplaces) {
  auto v = store_->CloudState(ctx_, "grants_cursor");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "");
  clock_ = 10;
  ASSERT_TRUE(store_->SetCloudState(ctx_, "grants_cursor", "c1"));
  // The clock moves between the writes, so 20 in updated_at shows that the replacing write stamps
  // the row again.
  clock_ = 20;
  ASSERT_TRUE(store_->SetCloudState(ctx_, "grants_cursor", "c2"));
  v = store_->CloudState(ctx_, "grants_cursor");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "c2");
  EXPECT_EQ(count(*dbs_.catalogue, "SELECT updated_at FROM cloud_state WHERE key = 'grants_cursor'"), 20);
  // Clearing is writing the empty text.
  ASSERT_TRUE(store_->SetCloudState(ctx_, "grants_cursor", ""));
  EXPECT_EQ(*store_->CloudState(ctx_, "grants_cursor"), "");
}

TEST_F(ServerStateTest, CancelledContextFails) {
  auto ctx = ctx_.WithCancel();
  ctx.Cancel();
  // A cancelled read must be an error, since an empty value would look like a missing key.
  auto v = store_->CloudState(ctx, "k");
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(base::ErrCanceled));
}

}  // namespace
}  // namespace orvo::store
