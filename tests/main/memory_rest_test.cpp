#include "main/memory_rest.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "temp_dir.h"

namespace orvo::cmd {
namespace {

using namespace std::chrono_literals;

// Gives two connections of the pool back and waits until the task has closed the spare: a pool
// that rested calls for a trim in that tick.
void SpareClosed(db::Pool& pool, const base::Context& ctx) {
  {
    auto a = pool.Conn(ctx);
    auto b = pool.Conn(ctx);
    ASSERT_TRUE(a && b);
  }
  auto until = std::chrono::steady_clock::now() + 30s;
  while (pool.Counts().open > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(pool.Counts().open, 1);
}

// The process's resident anonymous memory in MiB.
int64_t ResidentAnonMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("RssAnon:")) return std::stoll(line.substr(8)) / 1024;
  return -1;
}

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
    auto spareClosed = [&] { SpareClosed(**probe, ctx); };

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

// The heap that requests free after a trim goes back at the next rest, also when memory mapped
// beside the heap, which that trim counted, has gone since: long answers waited on their clients
// while the trim ran, the requests that made them ended after it, and then the clients left.
TEST(GiveBackMemoryAtRest, HeapFreedAfterATrimGoesBackThoughMemoryBesideItWent) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // The sanitizers bring allocators of their own, which neither keep nor trim the heap as glibc's.
  GTEST_SKIP() << "a sanitizer's allocator stands in for glibc's";
#endif
  keepFreedHeapUnderLoad();  // as the server: freed heap stays until a trim
  constexpr std::size_t Block = 64 << 10, Early = 256, Late = 1024, Mapped = std::size_t(128) << 20;
  auto allocate = [&](std::size_t n) {
    std::vector<char*> blocks;
    for (std::size_t i = 0; i < n; ++i) blocks.push_back(static_cast<char*>(std::memset(std::malloc(Block), 1, Block)));
    return blocks;
  };
  auto release = [](std::vector<char*>& blocks) {
    for (char* b : blocks) std::free(b);
    blocks.clear();
  };
  auto early = allocate(Early);                        // 16 MiB freed before the first trim, so that it shows
  auto late = allocate(Late);                          // 64 MiB freed after it
  char* pin = static_cast<char*>(std::malloc(Block));  // keeps the freed blocks off the heap's top
  void* beside = ::mmap(nullptr, Mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(beside, MAP_FAILED);
  std::memset(beside, 1, Mapped);
  release(early);

  testing::TempDir dir;
  auto probe = db::Pool::Open(dir / "probe.db");
  ASSERT_TRUE(probe);
  base::Context ctx = base::Context().WithCancel();
  RestOptions opts{.tick = 1ms, .quiet = 0ms, .idleCPU = 1h};
  int64_t before = ResidentAnonMiB();
  std::thread task([&] { giveBackMemoryAtRest(ctx, {probe->get()}, opts); });
  auto trimmedDownTo = [&](int64_t mib) {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      SpareClosed(**probe, ctx);
      if (ResidentAnonMiB() <= mib) return true;
    }
    return false;
  };
  EXPECT_TRUE(trimmedDownTo(before - 12)) << "the first trim";

  int64_t held = ResidentAnonMiB();
  release(late);
  ::munmap(beside, Mapped);
  // The mapping's 128 MiB go with it; of the 64 MiB freed on the heap, most must go too.
  EXPECT_TRUE(trimmedDownTo(held - 128 - 40)) << ResidentAnonMiB() << " MiB resident of " << held;
  ctx.Cancel();
  task.join();
  std::free(pin);
}

}  // namespace
}  // namespace orvo::cmd
