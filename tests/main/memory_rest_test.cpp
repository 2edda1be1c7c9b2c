#include "main/memory_rest.h"

#include <gtest/gtest.h>

namespace orvo::cmd {
namespace {

using namespace std::chrono_literals;

// Tick by tick: the processor time used and whether a pool rested, and what the tick calls for.
TEST(RestRule, TrimsOncePerRestAfterLoadAndReleasesCodeOncePerQuietSpell) {
  struct Tick {
    std::chrono::milliseconds cpu;
    bool poolRested;
    bool trim, release;
  };
  const Tick ticks[] = {
      {5ms, false, false, true},     // idle from the start: no heap was given up, the start's code goes
      {900ms, false, false, false},  // load
      {2000ms, false, false, false},
      {20ms, false, true, true},     // the first quiet tick after load
      {10ms, false, false, false},   // still quiet: trimmed already
      {300ms, false, false, false},  // a little load again
      {50ms, true, true, true},      // quiet, and a pool rested
      {10ms, true, true, false},     // a pool that rested always calls for a trim, but no code ran since
      {10ms, false, false, false},
      {500ms, true, true, false},  // a pool rested under load: trimmed, the code is in use
      {10ms, false, false, true},  // and goes once it is quiet
  };
  RestRule rule(100ms);
  int i = 0;
  for (const Tick& t : ticks) {
    RestStep step = rule.Step(t.cpu, t.poolRested);
    EXPECT_EQ(step.trim, t.trim) << "tick " << i;
    EXPECT_EQ(step.releaseImage, t.release) << "tick " << i++;
  }
}

}  // namespace
}  // namespace orvo::cmd
