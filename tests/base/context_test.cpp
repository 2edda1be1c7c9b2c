#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/wake.h"

using namespace orvo::base;
using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParent) {
  Context root;
  Context child = root.withCancel();
  Context grandchild = child.withTimeout(1h);
  child.cancel();
  EXPECT_FALSE(root.done());
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(grandchild.err().is(ErrCanceled));
}

TEST(Context, DeadlineEndsWaitsAndSetsError) {
  Context ctx = Context().withTimeout(20ms);
  EXPECT_FALSE(ctx.sleep(10s));
  EXPECT_TRUE(ctx.err().is(ErrDeadlineExceeded));
}

TEST(Context, WithoutCancelIgnoresParent) {
  Context parent = Context().withCancel();
  Context detached = parent.withoutCancel();
  parent.cancel();
  EXPECT_FALSE(detached.done());
}

TEST(Context, CancelWakesSleeper) {
  Context ctx = Context().withCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ctx.cancel();
  });
  EXPECT_FALSE(ctx.sleep(1h));
  t.join();
}

TEST(Wake, PendingWakeAbsorbsLaterOnes) {
  Wake w;
  Context ctx;
  w.notify();
  w.notify();
  EXPECT_TRUE(w.wait(ctx, 1s));
  EXPECT_FALSE(w.wait(ctx, 10ms));
}
