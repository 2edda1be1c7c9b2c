/*
 * Checks how the end of a Context spreads from parent to child, how it cuts waits short and which
 * error it leaves, and that a Wake holds one pending signal at most.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/wake.h"

using namespace orvo::base;
using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParent) {
  Context root;
  Context child = root.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  child.Cancel();
  EXPECT_FALSE(root.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  // The parent's cancel gives the error, as its own deadline is an hour off.
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled));
}

TEST(Context, DeadlineEndsWaitsAndSetsError) {
  Context ctx = Context().WithTimeout(20ms);
  EXPECT_FALSE(ctx.Sleep(10s));
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded));
}

TEST(Context, WithoutCancelIgnoresParent) {
  Context parent = Context().WithCancel();
  Context detached = parent.WithoutCancel();
  parent.Cancel();
  EXPECT_FALSE(detached.Done());
}

TEST(Context, CancelWakesSleeper) {
  Context ctx = Context().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
  EXPECT_FALSE(ctx.Sleep(1h));
  t.join();
}

TEST(Wake, PendingWakeAbsorbsLaterOnes) {
  Wake w;
  Context ctx;
  w.Notify();
  w.Notify();
  EXPECT_TRUE(w.Wait(ctx, 1s));
  // The first Wait used up both signals, so this one times out.
  EXPECT_FALSE(w.Wait(ctx, 10ms));
}
