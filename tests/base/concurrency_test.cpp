#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "base/bounded_queue.h"
#include "base/on_done.h"
#include "base/wake.h"
#include "base/worker_pool.h"

using namespace orvo::base;
using namespace std::chrono_literals;

namespace {

TEST(BoundedQueue, PushStopsWhenClosedOrCancelled) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.push(Context(), 1));
  Context ctx = Context().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  EXPECT_FALSE(q.push(ctx, 2));  // full until cancelled
  canceller.join();
  q.close();
  EXPECT_FALSE(q.push(Context(), 3));
  int v = 0;
  EXPECT_EQ(q.pop(v), BoundedQueue<int>::Pop::Item);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(q.pop(v), BoundedQueue<int>::Pop::Closed);
}

TEST(WorkerPool, EveryElementOnceThenResultsClose) {
  std::vector<int> items(500);
  for (int i = 0; i < 500; ++i) items[i] = i;
  Context ctx = Context().withCancel();
  BoundedQueue<int> results(50);
  WorkerPool<int, int> pool(ctx, items, 4, results, [&](const int& v) { return results.push(ctx, v * 2); });
  std::vector<int> got;
  for (int v = 0; results.pop(v) == BoundedQueue<int>::Pop::Item;) got.push_back(v);
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(got[i], i * 2);
}

// A stage that returns early (a failed batch) leaves its workers blocked on a full results
// queue; dropping the pool must still end them all.
TEST(WorkerPool, DroppedMidwayEndsItsWorkers) {
  std::vector<int> items(1000, 1);
  Context ctx = Context().withCancel();
  BoundedQueue<int> results(1);
  std::atomic<int> done{0};
  {
    WorkerPool<int, int> pool(ctx, items, 3, results, [&](const int& v) {
      ++done;
      return results.push(ctx, v);
    });
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(ctx.done());
  EXPECT_LT(done.load(), 1000);
}

TEST(OnDone, RunsOnCancellationDeadlineOrAtOnce) {
  struct Case {
    const char* name;
    Context ctx;
    bool cancel;
  };
  Context cancelled = Context().withCancel();
  cancelled.cancel();
  for (Case c : std::vector<Case>{{"cancelled later", Context().withCancel(), true},
                                  {"cancelled with a deadline", Context().withTimeout(1h), true},
                                  {"deadline passes", Context().withTimeout(30ms), false},
                                  {"parent's deadline passes", Context().withTimeout(30ms).withCancel(), false},
                                  {"already ended", cancelled, false}}) {
    Wake ran;
    std::atomic<int> calls{0};
    OnDone onDone(c.ctx, [&] {
      ++calls;
      ran.notify();
    });
    if (c.cancel) c.ctx.cancel();
    EXPECT_TRUE(ran.wait(Context(), 60s)) << c.name;
    EXPECT_EQ(calls.load(), 1) << c.name;
  }
}

TEST(OnDone, NeverRunsOnceDestroyed) {
  std::atomic<int> calls{0};
  Context withDeadline = Context().withTimeout(20ms);
  Context cancellable = Context().withCancel();
  {
    OnDone a(withDeadline, [&] { ++calls; });
    OnDone b(cancellable, [&] { ++calls; });
  }
  cancellable.cancel();
  withDeadline.sleep(1h);  // returns once the deadline has passed
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
