#include "main/memory_rest.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "process_memory.h"
#include "temp_dir.h"

namespace orvo::cmd {
namespace {

using namespace std::chrono_literals;
using orvo::testing::StatusMiB;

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

// Blocks of the heap, each touched, and their freeing.
constexpr std::size_t Block = 64 << 10;
using Blocks = std::vector<char*>;
Blocks Allocate(std::size_t n) {
  Blocks blocks;
  for (std::size_t i = 0; i < n; ++i) blocks.push_back(static_cast<char*>(std::memset(std::malloc(Block), 1, Block)));
  return blocks;
}
void Release(Blocks& blocks) {
  for (char* b : blocks) std::free(b);
  blocks.clear();
}

// The rest task over a pool whose spare connections show its ticks, with the heap kept as the
// server keeps it (what is freed stays until a trim).
class Resting {
 public:
  Resting() { keepFreedHeapUnderLoad(); }
  ~Resting() {
    ctx_.Cancel();
    if (task_.joinable()) task_.join();
  }
  void start() {
    ASSERT_TRUE(probe_);
    task_ = std::thread(
        [this] { giveBackMemoryAtRest(ctx_, {probe_->get()}, RestOptions{.tick = 1ms, .quiet = 0ms, .idleCPU = 1h}); });
  }
  // One rest seen whole: the task closed a spare connection, and weighed a trim.
  void rest() { SpareClosed(**probe_, ctx_); }
  // Rests again and again until the resident anonymous memory is down to mib.
  bool trimmedDownTo(int64_t mib) {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      rest();
      if (StatusMiB("RssAnon") <= mib) return true;
    }
    return false;
  }

 private:
  testing::TempDir dir_;
  base::Result<std::shared_ptr<db::Pool>> probe_ = db::Pool::Open(dir_ / "probe.db");
  base::Context ctx_ = base::Context().WithCancel();
  std::thread task_;
};

// Memory mapped beside the heap (long answers waiting on their clients), resident while a trim ran.
class Beside {
 public:
  static constexpr std::size_t Bytes = std::size_t(128) << 20;
  Beside() : at_(::mmap(nullptr, Bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {
    if (mapped()) std::memset(at_, 1, Bytes);
  }
  ~Beside() { unmap(); }
  bool mapped() const { return at_ != MAP_FAILED; }
  void unmap() {
    if (mapped()) ::munmap(std::exchange(at_, MAP_FAILED), Bytes);
  }

 private:
  void* at_;
};

// The first trim of the rest task while memory is mapped beside the heap: `freed` blocks are
// freed before it starts, `kept` more stay, and a block past them all keeps them off the heap's
// top (so that freeing them gives nothing back by itself).
struct TrimBeside {
  TrimBeside(std::size_t freed, std::size_t kept) : blocks(Allocate(freed)), kept(Allocate(kept)), pin(Allocate(1)) {}
  ~TrimBeside() {
    Release(kept);
    Release(pin);
  }
  // Whether the first trim gave back all but slackMiB of the freed blocks.
  bool firstTrim(int64_t slackMiB) {
    if (!beside.mapped()) return false;
    int64_t freedMiB = int64_t(blocks.size() * Block) >> 20;
    Release(blocks);
    int64_t before = StatusMiB("RssAnon");
    resting.start();
    return resting.trimmedDownTo(before - freedMiB + slackMiB);
  }

  Resting resting;
  Blocks blocks, kept, pin;
  Beside beside;
};

// The heap that requests free after a trim goes back at the next rest, also when memory mapped
// beside the heap, which that trim counted, has gone since: long answers waited on their clients
// while the trim ran, the requests that made them ended after it, and then the clients left.
TEST(GiveBackMemoryAtRest, HeapFreedAfterATrimGoesBackThoughMemoryBesideItWent) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // The sanitizers bring allocators of their own, which neither keep nor trim the heap as glibc's.
  GTEST_SKIP() << "a sanitizer's allocator stands in for glibc's";
#endif
  TrimBeside t(256, 1024);  // 16 MiB freed before the first trim, so that it shows; 64 MiB after
  ASSERT_TRUE(t.firstTrim(4));
  int64_t held = StatusMiB("RssAnon");
  Release(t.kept);
  t.beside.unmap();
  // The mapping's 128 MiB go with it; of the 64 MiB freed on the heap, most must go too.
  EXPECT_TRUE(t.resting.trimmedDownTo(held - 128 - 40)) << StatusMiB("RssAnon") << " MiB resident of " << held;
}

// Heap that a trim gave back, taken again by requests and freed, goes back at a later rest, also
// when memory mapped beside the heap, which that trim counted, went before: the heap's free bytes
// are where the trim left them, and the resident memory is weighed against its lowest since.
TEST(GiveBackMemoryAtRest, HeapTakenAgainAfterATrimGoesBackThoughMemoryBesideItWentBefore) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // The sanitizers bring allocators of their own, which neither keep nor trim the heap as glibc's.
  GTEST_SKIP() << "a sanitizer's allocator stands in for glibc's";
#endif
  TrimBeside t(1024, 0);  // 64 MiB
  ASSERT_TRUE(t.firstTrim(24));
  t.beside.unmap();
  t.resting.rest();  // a rest saw the memory without the mapping
  int64_t low = StatusMiB("RssAnon");
  t.blocks = Allocate(1024);  // the free heap that the trim gave back, taken again
  Release(t.blocks);
  ASSERT_GE(StatusMiB("RssAnon"), low + 40) << "the freed heap was not taken again";
  EXPECT_TRUE(t.resting.trimmedDownTo(low + 24)) << StatusMiB("RssAnon") << " MiB resident, " << low << " at the low";
}

}  // namespace
}  // namespace orvo::cmd
