#include "listener/handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "capture_log.h"

namespace orvo::listener {
namespace {

using namespace std::chrono_literals;

// Work that holds its thread until opened; counts how many started.
struct WorkGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int started = 0;
  std::vector<int> order;

  std::function<void()> work(int id) {
    return [this, id] {
      std::unique_lock lock(mu);
      ++started;
      order.push_back(id);
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
    };
  }
  bool waitStarted(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return started >= n; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// Waits until the pool holds n threads; the count it saw last.
std::size_t waitThreads(HandlerPool& pool, std::size_t n) {
  auto until = std::chrono::steady_clock::now() + 30s;
  while (pool.Threads() != n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  return pool.Threads();
}

// One thread at the cap: the work queued behind it runs in the order it came.
TEST(HandlerPool, CapsThreadsAndRunsQueuedWorkInOrder) {
  WorkGate gate;
  {
    HandlerPool pool(1);
    for (int i = 0; i < 8; ++i) pool.Submit(gate.work(i));
    ASSERT_TRUE(gate.waitStarted(1));
    EXPECT_EQ(pool.Threads(), 1u);
    gate.release();
    ASSERT_TRUE(gate.waitStarted(8));
  }
  EXPECT_EQ(gate.order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// After a burst the threads that stay idle end, down to the ones kept warm; a later burst
// starts them again.
TEST(HandlerPool, IdleThreadsEndAfterTheBurst) {
  HandlerPool pool(64, 50ms, 2);
  for (int round = 0; round < 2; ++round) {
    WorkGate gate;
    for (int i = 0; i < 32; ++i) pool.Submit(gate.work(i));
    ASSERT_TRUE(gate.waitStarted(32));
    EXPECT_EQ(pool.Threads(), 32u);
    gate.release();
    EXPECT_EQ(waitThreads(pool, 2), 2u);
  }
}

TEST(HandlerPool, DestructionRunsEveryQueuedWork) {
  std::atomic<int> done{0};
  {
    HandlerPool pool(3);
    for (int i = 0; i < 200; ++i) pool.Submit([&] { done.fetch_add(1); });
  }
  EXPECT_EQ(done.load(), 200);
}

// A work that throws is logged and ends alone: its thread goes on with the next.
TEST(HandlerPool, AWorksFaultIsLoggedAndTheNextWorkRuns) {
  auto capture = std::make_shared<orvo::testing::CaptureLog>();
  std::atomic<int> done{0};
  {
    HandlerPool pool(1, std::chrono::seconds(10), 4, base::Logger(capture));
    pool.Submit([] { throw std::runtime_error("shutdown: Bad file descriptor"); });
    pool.Submit([&] { done.fetch_add(1); });
  }
  EXPECT_EQ(done.load(), 1);
  auto records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, base::level::Error);
  EXPECT_EQ(records[0].message, "http: handler thread: shutdown: Bad file descriptor");
}

// Hand-offs from several submitters at once reach every work exactly once.
TEST(HandlerPool, ConcurrentSubmittersLoseNothing) {
  std::atomic<int> done{0};
  {
    HandlerPool pool(8, 1ms, 1);
    std::vector<std::jthread> submitters;
    for (int s = 0; s < 4; ++s)
      submitters.emplace_back([&] {
        for (int i = 0; i < 5000; ++i) pool.Submit([&] { done.fetch_add(1, std::memory_order_relaxed); });
      });
  }
  EXPECT_EQ(done.load(), 20000);
}

}  // namespace
}  // namespace orvo::listener
