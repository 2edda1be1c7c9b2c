#include "scanner/part_locks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

using orvo::scanner::PartLocks;

namespace {

TEST(PartLocks, CallersOfOnePartTakeTurnsAndLeaveNoEntryBehind) {
  PartLocks locks;
  constexpr int kThreads = 4, kRounds = 2000;
  int counts[2] = {0, 0};  // plain ints: only the part's lock keeps them whole
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < kThreads; ++t)
      callers.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          int part = (t + i) % 2;
          PartLocks::Held held(locks, 100 + part);
          ++counts[part];
        }
      });
  }
  EXPECT_EQ(counts[0] + counts[1], kThreads * kRounds);
  EXPECT_EQ(counts[0], kThreads * kRounds / 2);
  EXPECT_EQ(locks.size(), 0u);
}

TEST(PartLocks, AnEntryLivesWhileHeldAndOtherPartsStayFree) {
  PartLocks locks;
  {
    std::promise<std::size_t> entries;  // while both parts are held
    auto secondHeld = entries.get_future();
    std::jthread other;  // declared first: the first part is let go before it is joined
    PartLocks::Held one(locks, 1);
    EXPECT_EQ(locks.size(), 1u);
    // Another part is free while the first is held; the same part after its holder let go.
    other = std::jthread([&] {
      PartLocks::Held two(locks, 2);
      entries.set_value(locks.size());
    });
    ASSERT_EQ(secondHeld.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "part 2 still waits 20 s while only part 1 is held";
    EXPECT_EQ(secondHeld.get(), 2u);
    other.join();
    EXPECT_EQ(locks.size(), 1u);
  }
  EXPECT_EQ(locks.size(), 0u);
  PartLocks::Held again(locks, 1);
  EXPECT_EQ(locks.size(), 1u);
}

}  // namespace
