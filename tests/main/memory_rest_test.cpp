#include "main/memory_rest.h"

#include <gtest/gtest.h>

namespace orvo::cmd {
namespace {

using namespace std::chrono_literals;

// Tick by tick: the processor time used and whether a pool rested, and whether a trim is due.
TEST(RestRule, TrimsOncePerRestAfterLoad) {
  struct Tick {
    std::chrono::milliseconds cpu;
    bool poolRested;
    bool trim;
  };
  const Tick ticks[] = {
      {5ms, false, false},                          // idle from the start: nothing was given up to give back
      {900ms, false, false},                        // load
      {2000ms, false, false}, {20ms, false, true},  // the first quiet tick after load
      {10ms, false, false},                         // still quiet: trimmed already
      {300ms, false, false},                        // a little load again
      {50ms, true, true},                           // quiet, and a pool rested
      {10ms, true, true},                           // a pool that rested always calls for one
      {10ms, false, false},
  };
  RestRule rule(100ms);
  int i = 0;
  for (const Tick& t : ticks) EXPECT_EQ(rule.TrimDue(t.cpu, t.poolRested), t.trim) << "tick " << i++;
}

}  // namespace
}  // namespace orvo::cmd
