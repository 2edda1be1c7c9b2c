#include "db/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "temp_dir.h"

namespace orvo::db {
namespace {

using namespace std::chrono_literals;

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = Pool::Open(dir_ / "t.db");
    ASSERT_TRUE(p) << p.error().Message();
    pool_ = *p;
    ASSERT_TRUE(pool_->Conn(ctx_)->ExecScript(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, r REAL, s TEXT, b BLOB);"
        "CREATE TABLE p (id INTEGER PRIMARY KEY);"
        "CREATE TABLE c (id INTEGER PRIMARY KEY, p_id INTEGER NOT NULL REFERENCES p(id));"));
  }
  testing::TempDir dir_;
  base::Context ctx_;
  std::shared_ptr<Pool> pool_;
};

TEST_F(DbTest, PragmasOnEveryConnection) {
  // Two leases at once force two connections.
  auto a = pool_->Conn(ctx_);
  auto b = pool_->Conn(ctx_);
  ASSERT_TRUE(a && b);
  for (Conn* c : {&*a, &*b}) {
    auto get = [&](const char* sql) {
      std::string v;
      auto st = c->Query(sql);
      EXPECT_TRUE(st->One([&](const Row& r) { v = r.Text(0); }));
      return v;
    };
    EXPECT_EQ(get("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(get("PRAGMA journal_size_limit"), "67108864");
    EXPECT_EQ(get("PRAGMA foreign_keys"), "1");
    EXPECT_EQ(get("PRAGMA synchronous"), "1");  // NORMAL
  }
}

TEST_F(DbTest, FilesCreatedPrivate) {
  ASSERT_TRUE(pool_->Exec(ctx_, "INSERT INTO p(id) VALUES (1)"));
  for (const char* name : {"t.db", "t.db-wal", "t.db-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST_F(DbTest, BindsAndReadsKeepNullApartFromZero) {
  std::optional<int64_t> none;
  ASSERT_TRUE(pool_->Exec(ctx_, "INSERT INTO t(id, n, r, s, b) VALUES (?, ?, ?, ?, ?)", 1, 0, 0.0, "",
                          Blob{std::string_view("\x01\x00x", 3)}));
  ASSERT_TRUE(pool_->Exec(ctx_, "INSERT INTO t(id, n, r, s, b) VALUES (?, ?, ?, ?, ?)", 2, none, std::nullopt,
                          NullIfEmpty(""), nullptr));
  ASSERT_TRUE(pool_->Exec(ctx_, "INSERT INTO t(id, n, r, s) VALUES (?, ?, ?, ?)", int64_t(3), true, 2.5f,
                          std::string("héllo")));
  auto st = pool_->Query(ctx_, "SELECT id, n, r, s, b FROM t ORDER BY id");
  ASSERT_TRUE(st);
  std::vector<std::tuple<std::optional<int64_t>, std::optional<double>, std::optional<std::string>, std::string>> rows;
  ASSERT_TRUE(st->Each([&](const Row& r) { rows.emplace_back(r.OptInt64(1), r.OptReal(2), r.OptText(3), r.Blob(4)); }));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(std::get<0>(rows[0]), 0);
  EXPECT_EQ(std::get<1>(rows[0]), 0.0);
  EXPECT_EQ(std::get<2>(rows[0]), "");
  EXPECT_EQ(std::get<3>(rows[0]), std::string("\x01\x00x", 3));
  EXPECT_EQ(std::get<0>(rows[1]), std::nullopt);
  EXPECT_EQ(std::get<1>(rows[1]), std::nullopt);
  EXPECT_EQ(std::get<2>(rows[1]), std::nullopt);
  EXPECT_EQ(std::get<0>(rows[2]), 1);
  EXPECT_EQ(std::get<1>(rows[2]), 2.5);
  EXPECT_EQ(std::get<2>(rows[2]), "héllo");
}

TEST_F(DbTest, InsertAnswersRowIDAndExecAnswersChanges) {
  auto id = pool_->Insert(ctx_, "INSERT INTO p DEFAULT VALUES");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1);
  ASSERT_TRUE(pool_->Insert(ctx_, "INSERT INTO p DEFAULT VALUES"));
  auto n = pool_->Exec(ctx_, "DELETE FROM p WHERE id > ?", 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
}

TEST_F(DbTest, NestedUseOfOneQueryGetsItsOwnStatement) {
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(pool_->Exec(ctx_, "INSERT INTO p(id) VALUES (?)", i));
  auto c = pool_->Conn(ctx_);
  ASSERT_TRUE(c);
  const char* sql = "SELECT id FROM p WHERE id >= ? ORDER BY id";
  auto outer = c->Query(sql, 1);
  int pairs = 0;
  ASSERT_TRUE(outer->Each([&](const Row& r) -> base::Result<void> {
    auto inner = c->Query(sql, r.Int64(0));
    if (!inner) return base::Fail(inner.error());
    return inner->Each([&](const Row&) { ++pairs; });
  }));
  EXPECT_EQ(pairs, 6);
}

TEST_F(DbTest, ErrorsKeepExtendedCode) {
  auto r = pool_->Exec(ctx_, "INSERT INTO c(id, p_id) VALUES (1, 99)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), SQLITE_CONSTRAINT_FOREIGNKEY);
  EXPECT_TRUE(IsConstraint(r.error()));
  EXPECT_EQ(r.error().Message(), "FOREIGN KEY constraint failed");
  auto bad = pool_->Exec(ctx_, "SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code(), SQLITE_ERROR);
  // The statement cache is not poisoned by a failure: the same text works afterwards.
  ASSERT_TRUE(pool_->Exec(ctx_, "INSERT INTO p(id) VALUES (99)"));
  EXPECT_TRUE(pool_->Exec(ctx_, "INSERT INTO c(id, p_id) VALUES (1, 99)"));
}

// A transaction lends itself as a connection by reference, but never becomes one: a plain
// connection made from it would return to the pool inside the open transaction.
static_assert(std::is_convertible_v<Tx&, Conn&>);
static_assert(!std::is_constructible_v<Conn, Tx&&>);
static_assert(!std::is_assignable_v<Conn&, Tx&&>);
static_assert(std::is_move_constructible_v<Tx>);

TEST_F(DbTest, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = pool_->begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO p(id) VALUES (1)"));
  }
  {
    auto tx = pool_->BeginImmediate(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO p(id) VALUES (2)"));
    ASSERT_TRUE(tx->Commit());
  }
  int64_t count = -1, maxID = -1;
  ASSERT_TRUE(pool_->Query(ctx_, "SELECT COUNT(*), MAX(id) FROM p")->One([&](const Row& r) {
    count = r.Int64(0);
    maxID = r.Int64(1);
  }));
  EXPECT_EQ(count, 1);
  EXPECT_EQ(maxID, 2);
}

TEST_F(DbTest, CancelledContextStopsRunningStatement) {
  auto ctx = ctx_.WithCancel();
  auto c = pool_->Conn(ctx);
  ASSERT_TRUE(c);
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  // Runs for a very long time unless interrupted.
  auto r = c->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT COUNT(*) FROM n");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
  EXPECT_EQ(r.error().Code() & 0xff, SQLITE_INTERRUPT);
  // The connection goes back to the pool and serves the next lease normally.
  c = std::move(*pool_->Conn(ctx_));
  EXPECT_TRUE(c->Exec("SELECT 1"));
}

TEST_F(DbTest, DeadlineStopsStatementAndFailsLease) {
  auto ctx = ctx_.WithTimeout(50ms);
  auto r = pool_->Exec(ctx, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT COUNT(*) FROM n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded));
  auto again = pool_->Conn(ctx);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(base::ErrDeadlineExceeded));
}

TEST_F(DbTest, LockWaitEndsAtBusyTimeoutOrContext) {
  auto holder = pool_->BeginImmediate(ctx_);
  ASSERT_TRUE(holder);
  // Waits the full busy timeout (5 s) and then reports SQLite's busy error.
  auto start = std::chrono::steady_clock::now();
  auto r = pool_->BeginImmediate(ctx_);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), SQLITE_BUSY);
  EXPECT_TRUE(IsBusy(r.error()));
  EXPECT_GE(waited, 4900ms);
  // A context that ends first ends the wait.
  start = std::chrono::steady_clock::now();
  auto early = pool_->BeginImmediate(ctx_.WithTimeout(100ms));
  ASSERT_FALSE(early);
  EXPECT_TRUE(IsBusy(early.error()));
  EXPECT_TRUE(early.error().Is(base::ErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // Once the holder commits, a writer gets through.
  ASSERT_TRUE(holder->Commit());
  EXPECT_TRUE(pool_->BeginImmediate(ctx_));
}

TEST_F(DbTest, ConcurrentWritersSettleThroughBusyTimeout) {
  constexpr int threads = 8, perThread = 50;
  std::atomic<int> failures{0};
  std::string firstError;
  std::mutex mu;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        auto write = [&]() -> base::Result<void> {
          if (i % 2 == 1) {
            auto e = pool_->Exec(ctx_, "INSERT INTO t(n, s) VALUES (?, ?)", t, "single");
            if (!e) return base::Fail(e.error());
            return {};
          }
          // read-then-write in an immediate transaction
          auto tx = pool_->BeginImmediate(ctx_);
          if (!tx) return base::Fail(tx.error());
          int64_t n = 0;
          {
            auto q = tx->Query("SELECT COUNT(*) FROM t");
            if (!q) return base::Fail(q.error());
            if (auto one = q->One([&](const Row& row) { n = row.Int64(0); }); !one) return base::Fail(one.error());
          }
          if (auto e = tx->Exec("INSERT INTO t(n, s) VALUES (?, ?)", n, "tx"); !e) return base::Fail(e.error());
          return tx->Commit();
        };
        auto r = write();
        if (!r) {
          ++failures;
          std::lock_guard lock(mu);
          if (firstError.empty()) firstError = r.error().Message();
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(failures.load(), 0) << firstError;
  int64_t count = 0;
  ASSERT_TRUE(pool_->Query(ctx_, "SELECT COUNT(*) FROM t")->One([&](const Row& r) { count = r.Int64(0); }));
  EXPECT_EQ(count, threads * perThread);
}

TEST_F(DbTest, ReadersRunBesideAnOpenWriter) {
  auto tx = pool_->BeginImmediate(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("INSERT INTO p(id) VALUES (7)"));
  std::thread reader([&] {
    int64_t n = -1;
    auto st = pool_->Query(ctx_, "SELECT COUNT(*) FROM p");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->One([&](const Row& r) { n = r.Int64(0); }));
    EXPECT_EQ(n, 0);  // the last committed state
  });
  reader.join();
  ASSERT_TRUE(tx->Commit());
}

TEST_F(DbTest, MaxOpenMakesLeasesWait) {
  pool_->SetMaxOpen(1);
  auto first = pool_->Conn(ctx_);
  ASSERT_TRUE(first);
  auto ctx = ctx_.WithTimeout(50ms);
  auto second = pool_->Conn(ctx);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(base::ErrDeadlineExceeded));
  first = base::Fail("released");  // returns the connection
  EXPECT_TRUE(pool_->Conn(ctx_));
}

// Leases past the limit wait their turn in the order they came; the connections open never pass
// the limit, and each one's page cache is its share of the budget.
TEST(DbPoolLimit, LeasesPastTheLimitWaitInArrivalOrder) {
  testing::TempDir dir;
  PoolOptions opts;
  opts.leaseLimit = 2;
  opts.cacheBudgetKiB = 8192;
  auto pool = Pool::Open(dir / "t.db", opts);
  ASSERT_TRUE(pool) << pool.error().Message();
  base::Context ctx;
  auto a = (*pool)->Conn(ctx);
  ASSERT_TRUE(a);
  int64_t cacheSize = 0;
  ASSERT_TRUE(a->Query("PRAGMA cache_size")->One([&](const Row& r) { cacheSize = r.Int64(0); }));
  EXPECT_EQ(cacheSize, -4096);
  std::optional<Conn> b;
  b.emplace(*(*pool)->Conn(ctx));  // this thread holds a lease already: no wait
  EXPECT_EQ((*pool)->Counts().leased, 2);

  constexpr int Waiters = 5;
  std::mutex mu;
  std::vector<int> order;
  int maxOpen = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < Waiters; ++i) {
    ts.emplace_back([&, i] {
      auto c = (*pool)->Conn(ctx.WithTimeout(60s));
      ASSERT_TRUE(c) << c.error().Message();
      std::lock_guard lock(mu);
      order.push_back(i);
      maxOpen = std::max(maxOpen, (*pool)->Counts().open);
    });
    // The next one comes once this one is in the queue.
    auto until = std::chrono::steady_clock::now() + 30s;
    while ((*pool)->Counts().waiting < i + 1 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_EQ((*pool)->Counts().waiting, i + 1);
  }
  b.reset();  // one turn frees up: the waiters go one by one
  for (auto& t : ts) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_LE(maxOpen, 2);
  EXPECT_EQ((*pool)->Counts().leased, 1);
}

// A thread that holds a lease gets a second one at once even at the limit (it would otherwise
// wait for itself), while another thread still waits.
TEST(DbPoolLimit, HolderThreadNeverWaitsForItself) {
  testing::TempDir dir;
  PoolOptions opts;
  opts.leaseLimit = 1;
  auto pool = Pool::Open(dir / "t.db", opts);
  ASSERT_TRUE(pool);
  base::Context ctx;
  auto first = (*pool)->Conn(ctx);
  ASSERT_TRUE(first);
  auto nested = (*pool)->Conn(ctx.WithTimeout(30s));
  ASSERT_TRUE(nested) << nested.error().Message();
  std::thread([&] {
    auto other = (*pool)->Conn(ctx.WithTimeout(50ms));
    ASSERT_FALSE(other);
    EXPECT_TRUE(other.error().Is(base::ErrDeadlineExceeded));
  }).join();
  EXPECT_EQ((*pool)->Counts().waiting, 0);  // the one that gave up left the queue
}

// A piece of work that has had a lease before (one context on one thread) goes ahead of work that
// queued before it but has not begun, so that a request reading several times in a row does not
// wait behind every newcomer for each read.
TEST(DbPoolLimit, WorkUnderWayGoesBeforeNewcomers) {
  testing::TempDir dir;
  PoolOptions opts;
  opts.leaseLimit = 1;
  auto pool = Pool::Open(dir / "t.db", opts);
  ASSERT_TRUE(pool);
  base::Context root;
  std::mutex mu;
  std::vector<std::string> order;
  auto waitFor = [&](int waiting) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while ((*pool)->Counts().waiting < waiting && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_EQ((*pool)->Counts().waiting, waiting);
  };
  std::atomic<bool> firstReadDone = false, readAgain = false;
  std::thread old([&] {
    base::Context request = root.WithCancel();
    ASSERT_TRUE((*pool)->Conn(request));  // its first read, given back at once
    firstReadDone = true;
    while (!readAgain) std::this_thread::yield();
    auto again = (*pool)->Conn(request);
    ASSERT_TRUE(again) << again.error().Message();
    std::lock_guard lock(mu);
    order.push_back("under way");
  });
  while (!firstReadDone) std::this_thread::yield();
  std::optional<Conn> held;
  held.emplace(*(*pool)->Conn(root));
  std::vector<std::thread> newcomers;
  for (int i = 0; i < 2; ++i) {
    newcomers.emplace_back([&, i] {
      auto c = (*pool)->Conn(root.WithTimeout(60s));
      ASSERT_TRUE(c) << c.error().Message();
      std::lock_guard lock(mu);
      order.push_back("new " + std::to_string(i));
    });
    waitFor(i + 1);
  }
  readAgain = true;
  waitFor(3);
  held.reset();
  old.join();
  for (auto& t : newcomers) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"under way", "new 0", "new 1"}));
}

// Once quiet, a used pool keeps one idle connection and closes the rest, never while a lease is
// out. A connection that a trickle of leases keeps busy does not keep the others open: each idle
// one closes once it has rested, whatever the pool did since. The one kept has its pages cut
// when asked, once per use however recent, and Rest tells when that is due.
TEST(DbPoolLimit, RestClosesSpareConnectionsAndTheKeptOnesPagesAreCutOncePerUse) {
  testing::TempDir dir;
  auto pool = Pool::Open(dir / "t.db");
  ASSERT_TRUE(pool);
  base::Context ctx;
  {
    std::vector<Conn> held;
    for (int i = 0; i < 4; ++i) held.push_back(*(*pool)->Conn(ctx));
    EXPECT_FALSE((*pool)->Rest(0ms));  // leases out
    EXPECT_FALSE((*pool)->CutCache());
  }
  EXPECT_EQ((*pool)->Counts().open, 4);
  EXPECT_FALSE((*pool)->Rest(1h));    // not quiet long enough
  EXPECT_FALSE((*pool)->CutCache());  // more than one open
  EXPECT_TRUE((*pool)->Rest(0ms));
  EXPECT_EQ((*pool)->Counts().open, 1);
  EXPECT_TRUE((*pool)->Rest(0ms));  // nothing more to close, but a cut is due
  EXPECT_TRUE((*pool)->CutCache());
  EXPECT_FALSE((*pool)->CutCache());  // nothing happened since
  EXPECT_FALSE((*pool)->Rest(0ms));
  ASSERT_TRUE((*pool)->Exec(ctx, "CREATE TABLE t(x)"));
  EXPECT_TRUE((*pool)->Rest(1h));  // the one left is due a cut, though used just now
  EXPECT_TRUE((*pool)->CutCache());
  EXPECT_EQ((*pool)->Counts().open, 1);
  EXPECT_FALSE((*pool)->Rest(0ms));

  {
    std::vector<Conn> held;
    for (int i = 0; i < 4; ++i) held.push_back(*(*pool)->Conn(ctx));
  }
  std::this_thread::sleep_for(100ms);                              // all four have rested this long
  ASSERT_TRUE((*pool)->Exec(ctx, "INSERT INTO t(x) VALUES (1)"));  // one of them is busy again
  EXPECT_TRUE((*pool)->Rest(50ms));
  EXPECT_EQ((*pool)->Counts().open, 1);
  EXPECT_TRUE((*pool)->CutCache());
  EXPECT_FALSE((*pool)->Rest(50ms));
}

// Fills a table "big" with rows of about 1 KiB each (a page holds three).
void fillBig(Pool& pool, int rows) {
  ASSERT_TRUE(pool.Exec(base::Context(), "CREATE TABLE big(id INTEGER PRIMARY KEY, pad BLOB)"));
  ASSERT_TRUE(pool.Exec(base::Context(),
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                        "INSERT INTO big(id, pad) SELECT i, randomblob(1000) FROM n",
                        rows));
}

// At rest the one connection kept keeps its pages; once cut (before a trim of the heap), the
// pages it read last, up to the rest cache, so that a read of them again after the pause reads
// nothing from the file; the others go.
TEST(DbPoolLimit, ACutKeepsThePagesReadLastUpToTheRestCache) {
  testing::TempDir dir;
  PoolOptions opts;
  opts.leaseLimit = 1;
  opts.cacheBudgetKiB = 8 * 1024;
  opts.restCacheKiB = 512;
  auto pool = Pool::Open(dir / "t.db", opts);
  ASSERT_TRUE(pool);
  base::Context ctx;
  fillBig(**pool, 4000);
  auto read = [&](int64_t from) {
    auto st = (*pool)->Query(ctx, "SELECT sum(length(pad)) FROM big WHERE id > ?", from);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE(st->Each([](const Row&) {}));
  };
  read(0);  // about 4 MiB of pages
  EXPECT_GT((*pool)->IdleCacheBytes(), 2 << 20);

  const int64_t whole = (*pool)->IdleCacheBytes();
  EXPECT_TRUE((*pool)->Rest(0ms));
  EXPECT_EQ((*pool)->IdleCacheBytes(), whole);  // a rest alone cuts nothing
  EXPECT_TRUE((*pool)->CutCache());
  const int64_t kept = (*pool)->IdleCacheBytes();
  EXPECT_GT(kept, 256 << 10);
  EXPECT_LE(kept, 576 << 10);  // 512 KiB of pages, and their headers

  read(3950);  // the last rows read before the rest
  EXPECT_EQ((*pool)->IdleCacheBytes(), kept);
  read(0);  // the cache is whole again
  EXPECT_GT((*pool)->IdleCacheBytes(), 2 << 20);
}

// A lease taken beside the reader (a background task's) and given back after it must not be the
// one a rest keeps: the next reads would find an empty cache.
TEST(DbPoolLimit, RestKeepsTheConnectionHoldingTheMostPages) {
  testing::TempDir dir;
  auto pool = Pool::Open(dir / "t.db");
  ASSERT_TRUE(pool);
  base::Context ctx;
  fillBig(**pool, 1000);
  for (bool readerFirst : {true, false}) {
    SCOPED_TRACE(readerFirst ? "the reader given back first" : "the reader given back last");
    {
      auto reader = (*pool)->Conn(ctx);
      auto beside = (*pool)->Conn(ctx);
      ASSERT_TRUE(reader && beside);
      auto st = reader->Query("SELECT sum(length(pad)) FROM big");
      ASSERT_TRUE(st && st->Each([](const Row&) {}));
      ASSERT_TRUE(beside->Query("SELECT 1")->Each([](const Row&) {}));
      if (readerFirst) {
        Conn gone = std::move(*reader);
      } else {
        Conn gone = std::move(*beside);
      }
    }
    ASSERT_GT((*pool)->IdleCacheBytes(), 512 << 10);  // the reader's pages, about 1 MiB
    EXPECT_TRUE((*pool)->Rest(0ms));
    EXPECT_EQ((*pool)->Counts().open, 1);
    EXPECT_GT((*pool)->IdleCacheBytes(), 512 << 10);
  }
}

// The write generation moves exactly when a write has committed, whichever way it was run.
TEST_F(DbTest, BulkQueryReadsThroughAMapThatEndsWithTheLease) {
  ASSERT_TRUE(pool_->Exec(ctx_, "INSERT INTO t(n, s) VALUES (1, 'a'), (2, 'b'), (3, 'c')"));
  auto mapSize = [](Conn& c) {
    int64_t n = -1;
    EXPECT_TRUE(c.Query("PRAGMA mmap_size")->One([&](const Row& r) { n = r.Int64(0); }));
    return n;
  };
  {
    auto st = pool_->BulkQuery(ctx_, "SELECT n, s FROM t WHERE n >= ? ORDER BY n", 2);
    ASSERT_TRUE(st) << st.error().Message();
    std::vector<std::string> got;
    ASSERT_TRUE(st->Each([&](const Row& r) { got.push_back(std::to_string(r.Int64(0)) + r.Text(1)); }));
    EXPECT_EQ(got, (std::vector<std::string>{"2b", "3c"}));
  }
  // The pool holds one connection: the next lease is the one the bulk read gave back.
  auto c = pool_->Conn(ctx_);
  ASSERT_TRUE(c);
  EXPECT_EQ(mapSize(*c), 0);
  ASSERT_TRUE(c->MapFile());
  EXPECT_EQ(mapSize(*c), bulkMapBytes);
}

TEST_F(DbTest, WriteGenerationMovesOnCommittedWritesOnly) {
  struct Case {
    const char* name;
    std::function<void(Pool&, const base::Context&)> run;
    bool moves;
  };
  const std::vector<Case> cases = {
      {"read",
       [](Pool& p, const base::Context& c) {
         ASSERT_TRUE(p.Query(c, "SELECT COUNT(*) FROM t")->One([](const Row&) {}));
       },
       false},
      {"read transaction",
       [](Pool& p, const base::Context& c) {
         auto tx = p.begin(c);
         ASSERT_TRUE(tx->Query("SELECT COUNT(*) FROM t")->One([](const Row&) {}));
         ASSERT_TRUE(tx->Commit());
       },
       false},
      {"autocommit insert",
       [](Pool& p, const base::Context& c) { ASSERT_TRUE(p.Exec(c, "INSERT INTO t(n) VALUES (1)")); }, true},
      {"update of no row",
       [](Pool& p, const base::Context& c) { ASSERT_TRUE(p.Exec(c, "UPDATE t SET n = 2 WHERE id < 0")); }, true},
      {"returning, one row read",
       [](Pool& p, const base::Context& c) {
         ASSERT_TRUE(p.Query(c, "INSERT INTO t(n) VALUES (3) RETURNING id")->One([](const Row&) {}));
       },
       true},
      {"rolled back",
       [](Pool& p, const base::Context& c) {
         auto tx = p.BeginImmediate(c);
         ASSERT_TRUE(tx->Exec("INSERT INTO t(n) VALUES (4)"));
         ASSERT_TRUE(tx->Rollback());
       },
       false},
      {"script",
       [](Pool& p, const base::Context& c) { ASSERT_TRUE(p.Conn(c)->ExecScript("INSERT INTO t(n) VALUES (5);")); },
       true},
  };
  for (const auto& c : cases) {
    uint64_t before = pool_->WriteGeneration();
    c.run(*pool_, ctx_);
    EXPECT_EQ(pool_->WriteGeneration() != before, c.moves) << c.name;
  }

  // Inside a transaction nothing moves until the commit.
  auto tx = pool_->BeginImmediate(ctx_);
  ASSERT_TRUE(tx);
  uint64_t before = pool_->WriteGeneration();
  ASSERT_TRUE(tx->Exec("INSERT INTO t(n) VALUES (6)"));
  EXPECT_EQ(pool_->WriteGeneration(), before);
  ASSERT_TRUE(tx->Commit());
  EXPECT_NE(pool_->WriteGeneration(), before);
}

TEST_F(DbTest, TablesGenerationMovesWithCommittedWritesToThoseTables) {
  ASSERT_TRUE(pool_->Conn(ctx_)->ExecScript(
      "CREATE TABLE d (id INTEGER PRIMARY KEY, p_id INTEGER REFERENCES p(id) ON DELETE CASCADE);"
      "CREATE TABLE log (v TEXT);"
      "CREATE TRIGGER t_s AFTER UPDATE OF s ON t BEGIN INSERT INTO log(v) VALUES (new.s); END;"
      "INSERT INTO t(id, n) VALUES (1, 1); INSERT INTO p(id) VALUES (1), (2); INSERT INTO d(p_id) VALUES (1);"));
  struct Case {
    const char* name;
    std::function<void(Pool&, const base::Context&)> run;
    std::vector<std::string_view> moved;
  };
  const std::vector<Case> cases = {
      {"read",
       [](Pool& p, const base::Context& c) { ASSERT_TRUE(p.Query(c, "SELECT n FROM t")->Each([](auto&) {})); },
       {}},
      {"insert", [](Pool& p, const base::Context& c) { ASSERT_TRUE(p.Exec(c, "INSERT INTO t(n) VALUES (2)")); }, {"t"}},
      {"update of no row",
       [](Pool& p, const base::Context& c) { ASSERT_TRUE(p.Exec(c, "UPDATE t SET n = 0 WHERE 0")); },
       {}},
      {"through a trigger",
       [](Pool& p, const base::Context& c) { ASSERT_TRUE(p.Exec(c, "UPDATE t SET s = 'x'")); },
       {"t", "log"}},
      {"through a cascade",
       [](Pool& p, const base::Context& c) { ASSERT_TRUE(p.Exec(c, "DELETE FROM p WHERE id = 1")); },
       {"p", "d"}},
      {"a whole table", [](Pool& p, const base::Context& c) { ASSERT_TRUE(p.Exec(c, "DELETE FROM log")); }, {"log"}},
      {"rolled back, then another table",
       [](Pool& p, const base::Context& c) {
         auto tx = p.BeginImmediate(c);
         ASSERT_TRUE(tx->Exec("INSERT INTO p(id) VALUES (3)"));
         ASSERT_TRUE(tx->Rollback());
         ASSERT_TRUE(p.Exec(c, "INSERT INTO d(p_id) VALUES (2)"));
       },
       {"d"}},
      {"a temporary table",
       [](Pool& p, const base::Context& c) {
         auto conn = p.Conn(c);
         ASSERT_TRUE(conn->ExecScript("CREATE TEMP TABLE t (x); INSERT INTO temp.t VALUES (1); DROP TABLE temp.t;"));
       },
       {}},
  };
  for (const auto& c : cases) {
    std::map<std::string_view, uint64_t> before;
    for (std::string_view table : {"t", "p", "d", "log"}) before[table] = pool_->TablesGeneration({table});
    const uint64_t both = pool_->TablesGeneration({"t", "d"});
    c.run(*pool_, ctx_);
    for (auto [table, was] : before) {
      const bool want = std::find(c.moved.begin(), c.moved.end(), table) != c.moved.end();
      EXPECT_EQ(pool_->TablesGeneration({table}) != was, want) << c.name << ": " << table;
    }
    const bool eitherMoved = std::ranges::any_of(c.moved, [](std::string_view t) { return t == "t" || t == "d"; });
    EXPECT_EQ(pool_->TablesGeneration({"t", "d"}) != both, eitherMoved) << c.name;
  }

  // Inside a transaction nothing moves until the commit.
  auto tx = pool_->BeginImmediate(ctx_);
  ASSERT_TRUE(tx);
  const uint64_t before = pool_->TablesGeneration({"t"});
  ASSERT_TRUE(tx->Exec("INSERT INTO t(n) VALUES (6)"));
  EXPECT_EQ(pool_->TablesGeneration({"t"}), before);
  ASSERT_TRUE(tx->Commit());
  EXPECT_NE(pool_->TablesGeneration({"t"}), before);
}

}  // namespace
}  // namespace orvo::db
