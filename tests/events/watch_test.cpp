#include "events/watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "eventually.h"

namespace orvo::events {
namespace {

// A piece of published state: a value and the event that announces its changes.
struct State {
  Bus& bus;
  std::atomic<int> value{0};
  void Set(int v) {
    value = v;
    bus.Publish("state.changed");
  }
};

TEST(EventsWatch, ChangeDuringTheFirstReadIsAppliedAfterwards) {
  Bus bus;
  State state{bus};
  int applied = -1;
  int reads = 0;
  Watch watch(bus, {"state.changed"}, [&] {
    applied = state.value;
    // The change lands right after the first read: with a subscription made after reading,
    // its event would be gone.
    if (reads++ == 0) state.Set(7);
  });
  EXPECT_EQ(applied, 0);
  EXPECT_TRUE(watch.ApplyPending());
  EXPECT_EQ(applied, 7);
  EXPECT_FALSE(watch.ApplyPending());
}

TEST(EventsWatch, BurstsCoalesceAndOtherTypesAreIgnored) {
  Bus bus;
  State state{bus};
  int runs = 0;
  int applied = -1;
  Watch watch(bus, {"state.changed", "state.reset"}, [&] {
    ++runs;
    applied = state.value;
  });
  bus.Publish("other");
  EXPECT_FALSE(watch.ApplyPending());
  for (int v = 1; v <= 100; ++v) state.Set(v);
  EXPECT_TRUE(watch.ApplyPending());
  EXPECT_EQ(applied, 100);
  bus.Publish("state.reset");
  EXPECT_TRUE(watch.ApplyPending());
  EXPECT_EQ(runs, 3);
}

TEST(EventsWatch, RunAppliesEachChangeUntilTheContextEnds) {
  Bus bus;
  State state{bus};
  std::atomic<int> applied{-1};
  Watch watch(bus, {"state.changed"}, [&] { applied = state.value.load(); });
  base::Context ctx = base::Context().WithCancel();
  std::thread runner([&] { watch.Run(ctx); });
  for (int v = 1; v <= 3; ++v) {
    state.Set(v);
    EXPECT_TRUE(orvo::testing::Eventually([&] { return applied == v; })) << v;
  }
  ctx.Cancel();
  runner.join();
}

}  // namespace
}  // namespace orvo::events
