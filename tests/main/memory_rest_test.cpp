#include "main/memory_rest.h"

#include <gtest/gtest.h>

#include <thread>

#include "temp_dir.h"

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

// The kept connection's pages are cut only on the way to a trim of the heap: cut without one,
// they would only move to the heap's free lists, and the next reads would read them again.
TEST(GiveBackMemoryAtRest, TheKeptPagesAreCutOnlyWithATrim) {
  struct Case {
    const char* name;
    std::int64_t trimGrowthBytes;
    bool cut;
  };
  for (const Case& c : {Case{"the heap grew enough", 0, true}, Case{"it did not", std::int64_t(1) << 50, false}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    db::PoolOptions po;
    po.leaseLimit = 1;
    po.cacheBudgetKiB = 8 * 1024;
    po.restCacheKiB = 512;
    auto pool = db::Pool::Open(dir / "t.db", po);
    ASSERT_TRUE(pool);
    base::Context ctx = base::Context().WithCancel();
    ASSERT_TRUE((*pool)->Exec(ctx, "CREATE TABLE big(id INTEGER PRIMARY KEY, pad BLOB)"));
    ASSERT_TRUE((*pool)->Exec(ctx,
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
                              "INSERT INTO big(id, pad) SELECT i, randomblob(1000) FROM n"));
    ASSERT_TRUE((*pool)->Exec(ctx, "SELECT sum(length(pad)) FROM big"));  // about 4 MiB of pages
    ASSERT_GT((*pool)->IdleCacheBytes(), 2 << 20);

    // A second pool shows the ticks: each closes the spare of two connections given back.
    auto probe = db::Pool::Open(dir / "probe.db");
    ASSERT_TRUE(probe);
    auto until = std::chrono::steady_clock::now() + 30s;
    auto spareClosed = [&] {
      {
        auto a = (*probe)->Conn(ctx);
        auto b = (*probe)->Conn(ctx);
        ASSERT_TRUE(a && b);
      }
      while ((*probe)->Counts().open > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      ASSERT_EQ((*probe)->Counts().open, 1);
    };

    RestOptions opts{.tick = 1ms, .quiet = 0ms, .idleCPU = 1h, .trimGrowthBytes = c.trimGrowthBytes};
    std::thread task([&] { giveBackMemoryAtRest(ctx, {pool->get(), probe->get()}, opts); });
    if (c.cut) {
      while ((*pool)->IdleCacheBytes() > (576 << 10) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
      EXPECT_LE((*pool)->IdleCacheBytes(), 576 << 10);
    } else {
      // Two spares closed in turn: the tick of the first has run whole, trim decision and all.
      spareClosed();
      spareClosed();
      EXPECT_GT((*pool)->IdleCacheBytes(), 2 << 20) << "cut without a trim";
    }
    ctx.Cancel();
    task.join();
  }
}

}  // namespace
}  // namespace orvo::cmd
