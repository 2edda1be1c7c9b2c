// The scheduler's pure rules as tables: the window at its edges, the due margins, and the text
// forms of sizes and run times.
#include "tasks/schedule.h"

#include <gtest/gtest.h>

using namespace orvo::tasks;
using namespace std::chrono_literals;

namespace {

TEST(Window, OpenHoursAtTheEdges) {
  struct Case {
    int start, end, hour;
    bool open;
  } cases[] = {
      {3, 6, 2, false},  {3, 6, 3, true},   {3, 6, 5, true},   {3, 6, 6, false},  {22, 2, 21, false}, {22, 2, 22, true},
      {22, 2, 23, true}, {22, 2, 0, true},  {22, 2, 1, true},  {22, 2, 2, false}, {4, 4, 4, false},   {4, 4, 3, false},
      {0, 0, 0, false},  {0, 24, 23, true}, {23, 0, 23, true}, {23, 0, 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(inWindow(c.start, c.end, c.hour), c.open) << c.start << "–" << c.end << " at " << c.hour;
}

TEST(Due, IntervalLessThreeHours) {
  constexpr int64_t now = 1'000'000'000'000;
  auto ago = [](std::chrono::minutes m) { return now - std::chrono::milliseconds(m).count(); };
  struct Case {
    std::chrono::hours interval;
    int64_t lastRunAt;
    bool due;
  } cases[] = {
      {72h, 0, true},
      {72h, ago(69h), true},
      {72h, ago(68h + 59min), false},
      {168h, ago(165h), true},
      {168h, ago(164h + 59min), false},
      {24h, ago(21h), true},
      {24h, ago(20h + 59min), false},
      {24h, ago(0min), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(due(c.lastRunAt, c.interval, now), c.due) << c.interval.count() << "h, last " << c.lastRunAt;
}

TEST(Format, Bytes) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0 B"},
               {1023, "1023 B"},
               {1024, "1.0 KB"},
               {1536, "1.5 KB"},
               {1048576, "1.0 MB"},
               {268435456, "256.0 MB"},
               {int64_t(5) << 40, "5.0 TB"},
               {INT64_MAX, "8.0 EB"}};
  for (const auto& c : cases) EXPECT_EQ(fmtBytes(c.n), c.want) << c.n;
}

TEST(Format, RunTimes) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {{0s, "0s"},       {345ms, "345ms"}, {344600us, "345ms"}, {2300ms, "2.3s"}, {2349ms, "2.3s"},
               {2350ms, "2.4s"}, {65s, "1m5s"},    {64500ms, "1m5s"},   {1h, "1h0m0s"},   {252s + 400ms, "4m12s"}};
  for (const auto& c : cases) EXPECT_EQ(fmtDuration(c.d), c.want) << c.d.count();
}

TEST(Format, JoinDetail) {
  EXPECT_EQ(joinDetail("Nothing to clean", "took 2.3s"), "Nothing to clean — took 2.3s");
  EXPECT_EQ(joinDetail("", "took 2.3s"), "took 2.3s");
  EXPECT_EQ(joinDetail("x", ""), "x");
}

}  // namespace
