#include "sysmon/key_rates.h"

#include <gtest/gtest.h>

namespace orvo::sysmon {
namespace {

TEST(KeyRates, CountsTheFiveWholeSecondsBeforeNow) {
  KeyRates rates;
  constexpr int64_t t = 1'000'000;
  for (int64_t s = t - 8; s <= t; ++s) rates.Add("s:1", 1000, s);  // the current second never counts
  rates.Add("s:1", 5, t - 3);                                      // a second addition in the same second adds up
  struct Case {
    int64_t at;
    int64_t want;
  };
  for (auto [at, want] : {Case{t, 1001}, Case{t + 1, 1001}, Case{t + 3, 600}, Case{t + 4, 400}, Case{t + 5, 200},
                          Case{t + 6, 0}, Case{t + 12, 0}, Case{t + 13, 0}})
    EXPECT_EQ(rates.Rate("s:1", at), want) << "at " << at - t;
  EXPECT_EQ(rates.Rate("s:2", t), 0);
}

TEST(KeyRates, ReusesASlotTwelveSecondsLater) {
  KeyRates rates;
  rates.Add("k", 5000, 100);
  rates.Add("k", 500, 112);  // same slot, stale count dropped
  EXPECT_EQ(rates.Rate("k", 113), 100);
  EXPECT_EQ(rates.Rate("k", 101), 0);  // the slot now counts second 112
}

TEST(KeyRates, EvictsKeysIdleForMoreThanAMinute) {
  KeyRates rates;
  rates.Add("old", 1, 100);
  rates.Add("fresh", 1, 140);
  rates.EvictIdle(160);
  EXPECT_EQ(rates.Size(), 2u);  // exactly 60 s idle stays
  rates.EvictIdle(161);
  EXPECT_EQ(rates.Size(), 1u);
  EXPECT_EQ(rates.Rate("old", 161), 0);
  rates.EvictIdle(201);
  EXPECT_EQ(rates.Size(), 0u);
}

}  // namespace
}  // namespace orvo::sysmon
