/*
 * Tests the write-ahead log watch in two layers: first the pure step from an earlier state and a
 * byte count, then a live watcher thread that polls a real file and logs into a captured list. A
 * last test runs the truncating checkpoint on a real database, first unhindered and then against
 * an open reader. The tests that touch the disk each work in their own temporary folder.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "db/open.h"
#include "eventually.h"
#include "temp_dir.h"

namespace orvo::db {
namespace {

using namespace std::chrono_literals;

// Exactly walWatchBytes already counts as over, one byte less as under. A size of -1 is under too,
// so a vanished file after a large one gives BackUnder.
TEST(WALWatch, Transitions) {
  struct Case {
    bool wasOver;
    int64_t bytes;
    bool over;
    WALLine line;
  };
  const Case cases[] = {
      {false, -1, false, WALLine::None},
      {false, 0, false, WALLine::None},
      {false, walWatchBytes - 1, false, WALLine::None},
      {false, walWatchBytes, true, WALLine::Large},
      {true, walWatchBytes + 5, true, WALLine::None},
      {true, walWatchBytes - 1, false, WALLine::BackUnder},
      {true, -1, false, WALLine::BackUnder},
  };
  for (const auto& c : cases) {
    WALState s = walSizeTransition(c.wasOver, c.bytes);
    EXPECT_EQ(s.over, c.over) << c.bytes;
    EXPECT_EQ(s.line, c.line) << c.bytes;
  }
}

TEST(WALWatch, LogsOnceEachWay) {
  testing::TempDir dir;
  auto mu = std::make_shared<std::mutex>();
  auto lines = std::make_shared<std::vector<std::string>>();
  base::TextHandlerOptions opts;
  opts.minLevel = base::level::Debug;
  base::Logger logger(base::NewTextHandler(
      [mu, lines](std::string_view s) {
        std::lock_guard lock(*mu);
        lines->emplace_back(s);
      },
      opts));
  auto count = [&](std::string_view needle) {
    std::lock_guard lock(*mu);
    int n = 0;
    for (auto& l : *lines) n += l.find(needle) != std::string::npos;
    return n;
  };
  auto wal = dir / "orvo.db-wal";
  auto ctx = base::Context().WithCancel();
  // The thread uses locals by reference, so it must be cancelled and joined before they go. The
  // file does not exist yet, and those early passes must log nothing.
  std::thread watcher([&] { WatchWALSize(ctx, dir / "orvo.db", logger, 5ms); });
  auto waitFor = [&](std::string_view needle) { orvo::testing::Eventually([&] { return count(needle) > 0; }); };
  std::ofstream(wal).close();
  std::filesystem::resize_file(wal, walWatchBytes);  // sparse: takes no disk
  waitFor("WAL is large");
  std::this_thread::sleep_for(50ms);  // several more passes while it stays large
  std::filesystem::remove(wal);
  waitFor("WAL back under");
  ctx.Cancel();
  watcher.join();
  EXPECT_EQ(count("WAL is large — a long-running reader is holding it back"), 1);
  EXPECT_EQ(count("WAL back under the watch size"), 1);
  // The file is exactly walWatchBytes long, so this also pins that constant to 1 GiB.
  EXPECT_EQ(count("walBytes=1073741824"), 1);
  EXPECT_EQ(count("walBytes=-1"), 1);
}

TEST(Checkpoint, TruncatesOrReportsBusy) {
  testing::TempDir dir;
  PoolOptions opts;
  opts.busyTimeoutMs = 100;
  auto pool = Pool::Open(dir / "x.db", opts);
  ASSERT_TRUE(pool);
  base::Context ctx;
  ASSERT_TRUE((*pool)->Conn(ctx)->ExecScript("CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
  // The outer result says whether the call worked, the inner one whether something held it up.
  auto busy = CheckpointTruncate(ctx, **pool);
  ASSERT_TRUE(busy) << busy.error().Message();
  EXPECT_FALSE(*busy);
  EXPECT_EQ(std::filesystem::file_size(dir / "x.db-wal"), 0u);

  // A reader holding a snapshot keeps the WAL from being reset.
  auto reader = (*pool)->begin(ctx);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->Exec("SELECT * FROM t"));
  ASSERT_TRUE((*pool)->Exec(ctx, "INSERT INTO t VALUES (2)"));
  busy = CheckpointTruncate(ctx, **pool);
  ASSERT_TRUE(busy) << busy.error().Message();
  EXPECT_TRUE(*busy);
}

}  // namespace
}  // namespace orvo::db
