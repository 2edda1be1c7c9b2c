#include "scanner/part_locks.h"

#include <gtest/gtest.h>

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
    PartLocks::Held one(locks, 1);
    EXPECT_EQ(locks.size(), 1u);
    // Another part is free while the first is held; the same part after its holder let go.
    std::jthread([&] {
      PartLocks::Held two(locks, 2);
      EXPECT_EQ(locks.size(), 2u);
    }).join();
    EXPECT_EQ(locks.size(), 1u);
  }
  EXPECT_EQ(locks.size(), 0u);
  PartLocks::Held again(locks, 1);
  EXPECT_EQ(locks.size(), 1u);
}

}  // namespace
