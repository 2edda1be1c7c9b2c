/*
 * Exercises a bounded queue, a worker pool that fills such a queue, and a callback tied to the end
 * of a Context, with real threads. Cancellation travels through the Context given to pushes,
 * workers and callbacks, while closing a queue tells its reader that nothing more will come. The
 * long limits of 20 and 60 s only bound a failing run; a passing one goes on as soon as it is
 * woken.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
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
  ASSERT_TRUE(q.Push(Context(), 1));
  Context ctx = Context().WithCancel();
  // The queue stays full throughout, so the push is refused whether the cancel comes before it or
  // while it waits.
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_FALSE(q.Push(ctx, 2));  // full until cancelled
  canceller.join();
  q.Close();
  // This Context never ends and the queue is still full, so only the close can make the push
  // return. The element pushed earlier stays and is handed out before Closed.
  EXPECT_FALSE(q.Push(Context(), 3));
  int v = 0;
  EXPECT_EQ(q.Pop(v), BoundedQueue<int>::Popped::Item);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(q.Pop(v), BoundedQueue<int>::Popped::Closed);
}

TEST(WorkerPool, EveryElementOnceThenResultsClose) {
  std::vector<int> items(500);
  for (int i = 0; i < 500; ++i) items[i] = i;
  Context ctx = Context().WithCancel();
  BoundedQueue<int> results(50);
  // The function pushes its own results. With 500 elements and room for 50, workers wait until the
  // loop below drains the queue, and that loop ends only once the pool has closed it.
  WorkerPool<int, int> pool(ctx, items, 4, results, [&](const int& v) { return results.Push(ctx, v * 2); });
  std::vector<int> got;
  for (int v = 0; results.Pop(v) == BoundedQueue<int>::Popped::Item;) got.push_back(v);
  // Four workers finish in no fixed order.
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(got[i], i * 2);
}

// A stage that returns early (a failed batch) leaves its workers blocked on a full results
// queue; dropping the pool must still end them all.
TEST(WorkerPool, DroppedMidwayEndsItsWorkers) {
  std::vector<int> items(1000, 1);
  Context ctx = Context().WithCancel();
  BoundedQueue<int> results(1);
  std::atomic<int> done{0};
  Wake took;
  std::optional<WorkerPool<int, int>> pool;
  pool.emplace(ctx, items, 3, results, [&](const int& v) {
    // Counted before the push, so an element whose push is blocked is included: 1 in the queue and
    // 3 in the workers' hands make 4.
    ++done;
    took.Notify();
    return results.Push(ctx, v);
  });
  // One result fills the queue; then each of the three workers waits to push its next one.
  while (done.load() < 4 && took.Wait(Context(), 60s)) {
  }
  ASSERT_EQ(done.load(), 4) << "the workers took " << done.load() << " elements, not 4";

  std::promise<void> dropped;
  // Dropped on a thread of its own, so that a drop that hangs can be reported and released.
  std::jthread dropper([&] {
    pool.reset();
    dropped.set_value();
  });
  if (dropped.get_future().wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "dropping the pool still waits after 20 s; its context is " << (ctx.Done() ? "done" : "not done")
                  << ", " << done.load() << " elements taken";
    ctx.Cancel();  // releases the workers so the test can end
  }
  dropper.join();
  // On the passing path the test never cancels ctx, so the drop must have done it.
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(done.load(), 4) << "the workers went on after the drop";
}

TEST(OnDone, RunsOnCancellationDeadlineOrAtOnce) {
  struct Case {
    const char* name;
    Context ctx;
    bool cancel;
  };
  Context cancelled = Context().WithCancel();
  cancelled.Cancel();
  // The 30 ms deadlines start when the list is built and may pass before their turn; one call is
  // expected either way.
  for (Case c : std::vector<Case>{{"cancelled later", Context().WithCancel(), true},
                                  {"cancelled with a deadline", Context().WithTimeout(1h), true},
                                  {"deadline passes", Context().WithTimeout(30ms), false},
                                  {"parent's deadline passes", Context().WithTimeout(30ms).WithCancel(), false},
                                  {"already ended", cancelled, false}}) {
    // Declared before onDone, so the callback's captures outlive it.
    Wake ran;
    std::atomic<int> calls{0};
    OnDone onDone(c.ctx, [&] {
      ++calls;
      ran.Notify();
    });
    if (c.cancel) c.ctx.Cancel();
    EXPECT_TRUE(ran.Wait(Context(), 60s)) << c.name;
    EXPECT_EQ(calls.load(), 1) << c.name;
  }
}

TEST(OnDone, NeverRunsOnceDestroyed) {
  std::atomic<int> calls{0};
  Context withDeadline = Context().WithTimeout(20ms);
  Context cancellable = Context().WithCancel();
  {
    OnDone a(withDeadline, [&] { ++calls; });
    OnDone b(cancellable, [&] { ++calls; });
  }
  cancellable.Cancel();
  withDeadline.Sleep(1h);  // returns once the deadline has passed
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
