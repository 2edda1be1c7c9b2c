/*
 * Checks the scan queue from outside: which jobs fold together or get dropped, what the worker
 * runs and in which order, and which events, log lines and callbacks come of it. Tests that leave
 * the worker stopped read the waiting jobs directly; the others set callbacks and the scripted
 * engine first, call start(), and then follow the job through its events. Blocking the engine pins
 * a job in its running state so it can be cancelled or inspected. Clearing events_ between cases
 * matters, because the helpers search the whole history since the last clear.
 */
#include "scanqueue/queue.h"

#include <gmock/gmock.h>

#include <fstream>
#include <set>

#include "queue_fixture.h"

namespace orvo::scanqueue {
namespace {

using ::testing::ElementsAre;

// One call on a queue that no worker drains: a scan (itemID 0) or an item refresh.
struct Step {
  int64_t library;
  std::string subtree;
  std::string reason;
  int64_t item = 0;
  // Counted from 0 in the waiting line. A call that adds nothing expects the place of the job that
  // already covers it.
  int wantPosition = 0;
};

struct EnqueueCase {
  std::string name;
  std::vector<Step> steps;
  std::string wantPending;  // library:reason[:item] in run order
};

TEST_F(QueueTest, EnqueueKeysFoldingAndDrops) {
  // Positions follow from what is left after folding. In the third case four jobs wait when the
  // full scan of library 1 arrives; its two partial scans are dropped, library 2 and the item
  // refresh move up to 0 and 1, and the full scan lands at 2.
  const std::vector<EnqueueCase> cases{
      {"full scan twice keeps the first reason", {{1, "", "manual", 0, 0}, {1, "", "watcher", 0, 0}}, "1:manual "},
      {"partial under a waiting full scan is covered",
       {{2, "", "manual", 0, 0}, {1, "", "manual", 0, 1}, {1, "/m/a", "watcher", 0, 1}},
       "2:manual 1:manual "},
      {"full scan drops waiting partials but not item refreshes, and goes to the end",
       {{1, "/m/a", "watcher", 0, 0},
        {2, "", "manual", 0, 1},
        {1, "", "refresh", 5, 2},
        {1, "/m/b", "watcher", 0, 3},
        {1, "", "manual", 0, 2}},
       "2:manual 1:refresh:5 1:manual "},
      {"a folder and a folder inside it both wait",
       {{1, "/m/a", "watcher", 0, 0}, {1, "/m/a/b", "watcher", 0, 1}},
       "1:watcher 1:watcher "},
      {"a trailing slash is another key",
       {{1, "/m/a", "watcher", 0, 0}, {1, "/m/a/", "watcher", 0, 1}},
       "1:watcher 1:watcher "},
      {"item refresh and scan side by side; a repeated refresh keeps its place",
       {{1, "", "refresh", 5, 0}, {1, "", "manual", 0, 1}, {1, "", "refresh", 5, 0}},
       "1:refresh:5 1:manual "},
  };
  for (const EnqueueCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new queue per case keeps the waiting jobs of one case out of the next. It has no worker,
    // so nothing leaves the line while the steps run.
    q_ = std::make_unique<Queue>(Deps{store_.get(), &engine_, &bus_, base::DefaultLogger(), "", ""});
    events_.clear();
    for (const Step& s : c.steps) {
      int pos =
          s.item ? q_->EnqueueItemRefresh(s.library, s.item, "Film") : q_->Enqueue(s.library, s.subtree, s.reason);
      EXPECT_EQ(pos, s.wantPosition) << s.library << " " << s.subtree;
    }
    EXPECT_EQ(pendingText(), c.wantPending);
    // Every call publishes, also when it added nothing; dropped partial scans publish nothing.
    auto evs = drain();
    ASSERT_EQ(evs.size(), c.steps.size());
    for (std::size_t i = 0; i < evs.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_EQ(evs[i].at("kind").as_string(), s.item ? "refresh.queued" : "scan.queued");
      EXPECT_EQ(evs[i].at("position").as_int64(), s.wantPosition);
      EXPECT_EQ(evs[i].at("libraryId").as_int64(), s.library);
      if (!s.item) {
        EXPECT_EQ(evs[i].at("reason").as_string(), s.reason);
      }
    }
    EXPECT_TRUE(q_->Busy());
  }
}

TEST_F(QueueTest, ScanRunsPublishesAndHandsOverParts) {
  int64_t lib = library("Films");
  store::PartRef part;
  part.PartID = 9;
  engine_.outcome.stats->ChangedParts = {part};
  engine_.outcome.stats->ItemsAdded = 2;
  std::vector<int64_t> handed;
  std::atomic<int> idles{0};
  // The callbacks go in before start() so that the worker does not see them change. The list is
  // checked right after scan.finished without waiting, so the handover has to come before that
  // event.
  q_->OnPartsChanged = [&](const store::Library& l, const std::vector<store::PartRef>& parts) {
    EXPECT_EQ(l.ID, lib);
    for (const auto& p : parts) handed.push_back(p.PartID);
  };
  q_->OnIdle = [&] { ++idles; };
  EXPECT_FALSE(q_->Busy());
  // The pair is the library that holds the queue, 0 for none, and whether an item refresh is
  // running; HoldLetsItemRefreshesRunAndHoldsScans shows both filled in.
  EXPECT_EQ(q_->RefreshGate(), (std::pair<int64_t, bool>{0, false}));
  start();
  q_->Enqueue(lib, "", "manual");
  auto finished = awaitKind("scan.finished");
  EXPECT_EQ(finished.at("added").as_int64(), 2);
  EXPECT_EQ(finished.at("libraryTitle").as_string(), "Films");
  EXPECT_THAT(kinds(), ElementsAre("scan.queued", "scan.started", "scan.finished"));
  EXPECT_THAT(engine_.calls(), ElementsAre("scan " + std::to_string(lib) + " ''"));
  EXPECT_THAT(handed, ElementsAre(9));
  EXPECT_TRUE(orvo::testing::Eventually([&] { return idles > 0 && !q_->Busy(); }));
  EXPECT_TRUE(
      logs_->contains("Scan of library " + std::to_string(lib) + " 'Films' finished in "));  // the elapsed time varies
}

// A scan can fail and still carry stats: the changed parts are handed over, but the trash stays
// untouched and the backlog is not probed, so no hold follows.
TEST_F(QueueTest, FailedScanHandsOverPartsWithoutSweepOrHold) {
  int64_t lib = library("Films");
  // A row with deleted_at set is in the trash. The preference is unset here, which
  // TrashSweepAfterScan shows to mean a sweep after a good scan, so only the failure keeps item
  // 40.
  exec(
      "INSERT INTO items(id, library_id, metadata_type, guid, title, sort_title, added_at, updated_at, deleted_at) "
      "VALUES (40, " +
      std::to_string(lib) + ", 'movie', 'g', 't', 't', 1, 1, 5)");
  engine_.outcome.err = base::Error("walk exploded");
  engine_.outcome.stats->ChangedParts.resize(1);
  int handed = 0;
  bool probed = false;
  q_->OnPartsChanged = [&](const store::Library&, const std::vector<store::PartRef>& parts) { handed += parts.size(); };
  q_->OnDrainIdle = [&](const base::Context&, int64_t) -> base::Result<bool> {
    probed = true;
    return false;
  };
  start();
  q_->Enqueue(lib, "", "manual");
  awaitKind("scan.failed");
  EXPECT_THAT(kinds(), ElementsAre("scan.queued", "scan.started", "scan.failed"));
  EXPECT_EQ(handed, 1);
  EXPECT_FALSE(probed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE id = 40"), 1);
  EXPECT_TRUE(logs_->contains("failed after"));
  EXPECT_TRUE(logs_->contains("walk exploded"));
}

TEST_F(QueueTest, ScanOfAGoneLibraryIsSkipped) {
  start();
  // No library 77 exists. Enqueue takes the ID without checking it, and the worker finds out when
  // the job's turn comes.
  q_->Enqueue(77, "", "watcher");
  // Waited for in the log, because a skipped scan publishes neither a start nor an end event.
  EXPECT_TRUE(
      orvo::testing::Eventually([&] { return logs_->contains("Scan of library 77 skipped — the library is gone"); }));
  EXPECT_THAT(kinds(), ElementsAre("scan.queued"));
  EXPECT_TRUE(engine_.calls().empty());
}

struct SweepCase {
  std::string name;
  int locationsMissing;
  std::string pref;  // "emptyTrashAfterScan"; empty = unset
  bool wantRemoved;
};

TEST_F(QueueTest, TrashSweepAfterScan) {
  const std::vector<SweepCase> cases{
      {"default on", 0, "", true},
      {"explicitly on", 0, "true", true},
      {"off", 0, "0", false},
      {"an unreachable location skips it even when on", 1, "1", false},
  };
  int64_t lib = library("Films");
  start();
  int64_t id = 100;
  for (const SweepCase& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    exec(
        "INSERT INTO items(id, library_id, metadata_type, guid, title, sort_title, added_at, updated_at, deleted_at) "
        "VALUES (" +
        std::to_string(id) + ", " + std::to_string(lib) + ", 'movie', 'g" + std::to_string(id) +
        "', 't', 't', 1, 1, 5)");
    auto art = dir_ / "assets" / "items" / std::to_string(id);
    std::filesystem::create_directories(art);
    std::ofstream(art / "poster.jpg") << "x";
    std::filesystem::create_directories(dir_ / "cache" / "images");
    std::ofstream(dir_ / "cache" / "images" / (std::to_string(id) + "-300x450.jpg")) << "x";
    // A decoy for matching by prefix: for item 101 the file is "1010-300x450.jpg", which belongs
    // to item 1010 and must survive the sweep of 101.
    std::ofstream(dir_ / "cache" / "images" / (std::to_string(id) + "0-300x450.jpg")) << "x";
    ASSERT_TRUE(store_->SetCloudState(ctx_, "pref:emptyTrashAfterScan", c.pref));
    {
      std::lock_guard lock(engine_.mu);
      engine_.outcome.stats->LocationsMissing = c.locationsMissing;
    }
    // Without this awaitKind would answer at once with the scan.finished of the case before.
    events_.clear();
    q_->Enqueue(lib, "", "manual");
    awaitKind("scan.finished");
    // Checked without waiting: the sweep has to be done by the time scan.finished is published.
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE id = " + std::to_string(id)), c.wantRemoved ? 0 : 1);
    EXPECT_EQ(std::filesystem::exists(art), !c.wantRemoved);
    EXPECT_EQ(std::filesystem::exists(dir_ / "cache" / "images" / (std::to_string(id) + "-300x450.jpg")),
              !c.wantRemoved);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "cache" / "images" / (std::to_string(id) + "0-300x450.jpg")));
    if (c.locationsMissing) {
      EXPECT_TRUE(logs_->contains("Skipping the trash sweep for library " + std::to_string(lib) +
                                  " — 1 location(s) unreachable"));
    }
    // The next case starts from an empty trash.
    exec("DELETE FROM items");
  }
}

TEST_F(QueueTest, HoldLetsItemRefreshesRunAndHoldsScans) {
  int64_t films = library("Films"), shows = library("Shows");
  std::atomic<bool> idle{false};
  // True means the library's metadata backlog is empty. Films answers false until `idle` is set,
  // so its finished scan holds the queue; other libraries do not hold.
  q_->OnDrainIdle = [&](const base::Context&, int64_t l) -> base::Result<bool> { return l != films || idle; };
  start();
  q_->Enqueue(films, "", "manual");
  auto refreshing = awaitKind("scan.refreshing");
  EXPECT_EQ(refreshing.at("pending").as_int64(), 7);
  EXPECT_EQ(q_->RefreshGate(), (std::pair<int64_t, bool>{films, false}));
  EXPECT_TRUE(q_->Busy());
  EXPECT_FALSE(q_->LibraryBusy(films));  // a hold does not count
  ASSERT_TRUE(q_->State().Draining);

  engine_.setBlock(true);
  q_->Enqueue(shows, "", "manual");
  // Queued after the scan of Shows, yet it becomes the second engine call: a hold stops scans but
  // lets item refreshes past them.
  q_->EnqueueItemRefresh(shows, 12, "Show");
  ASSERT_TRUE(engine_.awaitCalls(2));
  EXPECT_EQ(engine_.calls()[1], "refresh " + std::to_string(shows) + " 12");
  // While the refresh runs the gate names no holding library; the hold is back as soon as
  // refresh.finished is out.
  EXPECT_EQ(q_->RefreshGate(), (std::pair<int64_t, bool>{0, true}));
  engine_.setBlock(false);
  awaitKind("refresh.finished");
  EXPECT_EQ(q_->RefreshGate(), (std::pair<int64_t, bool>{films, false}));
  EXPECT_EQ(engine_.calls().size(), 2u);  // the scan of Shows still waits

  idle = true;
  auto refreshed = awaitKind("scan.refreshed");
  // A hold that ends because the backlog emptied carries no "cancelled" key; one that is cut short
  // has it set to true.
  EXPECT_FALSE(refreshed.contains("cancelled"));
  ASSERT_TRUE(engine_.awaitCalls(3));
  EXPECT_EQ(engine_.calls()[2], "scan " + std::to_string(shows) + " ''");
}

TEST_F(QueueTest, FailingBacklogProbeReleasesTheHold) {
  int64_t lib = library("Films");
  std::atomic<int> probes{0};
  // The first probe starts the hold and the next one fails. An error must not leave scans waiting
  // forever, so the hold ends as if cancelled and the cause goes to the log.
  q_->OnDrainIdle = [&](const base::Context&, int64_t) -> base::Result<bool> {
    if (++probes == 1) return false;  // the scan's own probe: hold
    return base::Fail("db locked");
  };
  start();
  q_->Enqueue(lib, "", "manual");
  auto refreshed = awaitKind("scan.refreshed");
  EXPECT_TRUE(refreshed.at("cancelled").as_bool());
  EXPECT_TRUE(logs_->contains("Metadata backlog probe for library " + std::to_string(lib) +
                              " failed — releasing the scan queue: db locked"));
}

TEST_F(QueueTest, CancelScanWhileWaitingRunningAndHolding) {
  int64_t films = library("Films"), shows = library("Shows");
  engine_.setBlock(true);
  std::atomic<bool> idle{false};
  // Never set, so a hold can end only by being cancelled.
  q_->OnDrainIdle = [&](const base::Context&, int64_t) -> base::Result<bool> { return idle.load(); };
  start();
  q_->Enqueue(shows, "", "manual");
  ASSERT_TRUE(engine_.awaitCalls(1));  // Shows runs and blocks
  q_->Enqueue(films, "/m/a", "watcher");
  q_->Enqueue(films, "/m/b", "manual");
  q_->EnqueueItemRefresh(films, 3, "Film");

  // Waiting: both partial scans go, once "scan.dequeued" with the first one's reason; the item
  // refresh stays.
  EXPECT_TRUE(q_->CancelScan(ctx_, films));
  auto dequeued = awaitKind("scan.dequeued");
  EXPECT_EQ(dequeued.at("reason").as_string(), "watcher");
  EXPECT_EQ(dequeued.at("libraryTitle").as_string(), "Films");
  auto ks = kinds();
  EXPECT_EQ(std::count(ks.begin(), ks.end(), "scan.dequeued"), 1);
  EXPECT_EQ(pendingText(), std::to_string(films) + ":refresh:3 ");

  // Running: the cancel returns once the job has ended.
  EXPECT_TRUE(q_->CancelScan(ctx_, shows));
  // The item refresh of Films may be running by now, so an empty Running cannot be expected, only
  // that it is not Shows.
  EXPECT_FALSE(q_->State().Running && q_->State().Running->LibraryID == shows);
  awaitKind("scan.cancelled");
  EXPECT_FALSE(q_->CancelScan(ctx_, shows));  // nothing left

  // Holding: a successful scan of Films holds the queue until cancelled.
  engine_.setBlock(false);
  ASSERT_TRUE(engine_.awaitCalls(2));  // the item refresh
  q_->Enqueue(films, "", "manual");
  // Waits for the hold to begin; an earlier cancel would hit the scan while it waits or runs.
  awaitKind("scan.refreshing");
  EXPECT_TRUE(q_->CancelScan(ctx_, films));
  auto refreshed = awaitKind("scan.refreshed");
  EXPECT_TRUE(refreshed.at("cancelled").as_bool());
  EXPECT_TRUE(logs_->contains("released before its metadata finished"));
}

TEST_F(QueueTest, CancelRefreshScanLeavesPartialScans) {
  int64_t lib = library("Films"), other = library("Other");
  // Waiting: the full "refresh" scan goes with one "scan.dequeued"; a "manual" one stays.
  q_->Enqueue(other, "", "refresh");
  q_->Enqueue(lib, "", "manual");
  EXPECT_TRUE(q_->CancelRefreshScan(ctx_, other));
  EXPECT_TRUE(q_->CancelRefreshScan(ctx_, other) == false);
  EXPECT_FALSE(q_->CancelRefreshScan(ctx_, lib));
  EXPECT_EQ(pendingText(), std::to_string(lib) + ":manual ");
  auto dequeued = awaitKind("scan.dequeued");
  EXPECT_EQ(dequeued.at("libraryId").as_int64(), other);
  EXPECT_EQ(dequeued.at("reason").as_string(), "refresh");
  q_->CancelLibrary(ctx_, lib);
  // Takes the pending events off the subscription before clearing; otherwise the scan.dequeued
  // events from above would turn up later and spoil the count of 0.
  drain();
  events_.clear();

  // Running: the refresh scan is cancelled, the partial scan waiting behind it still runs.
  engine_.setBlock(true);
  start();
  q_->Enqueue(lib, "", "refresh");
  ASSERT_TRUE(engine_.awaitCalls(1));
  // The full scan is already running and no longer waiting, so it does not cover this folder and
  // the partial scan is queued.
  q_->Enqueue(lib, "/m/a", "watcher");
  EXPECT_TRUE(q_->CancelRefreshScan(ctx_, lib));
  awaitKind("scan.cancelled");
  ASSERT_TRUE(engine_.awaitCalls(2));
  EXPECT_EQ(engine_.calls()[1], "scan " + std::to_string(lib) + " '/m/a'");
  auto ks = kinds();
  EXPECT_EQ(std::count(ks.begin(), ks.end(), "scan.dequeued"), 0);
  engine_.setBlock(false);
}

TEST_F(QueueTest, CancelLibraryAndItemRefresh) {
  int64_t lib = library("Films");
  q_->Enqueue(lib, "", "manual");
  q_->EnqueueItemRefresh(lib, 3, "Film");
  q_->EnqueueItemRefresh(lib, 4, "Other");
  q_->Enqueue(99, "", "manual");

  auto r = q_->CancelItemRefresh(ctx_, lib, 4, "Other");
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.value);
  auto cancelled = awaitKind("refresh.cancelled");
  EXPECT_EQ(cancelled.at("itemId").as_int64(), 4);
  EXPECT_EQ(cancelled.at("libraryTitle").as_string(), "Films");
  // The engine is asked to cancel as well, even though the queue dropped the waiting job itself.
  // Its scripted answer is false, so the true above comes from the queue.
  EXPECT_THAT(engine_.calls(), ElementsAre("cancel " + std::to_string(lib) + " 4 Other"));

  q_->CancelLibrary(ctx_, lib);
  EXPECT_EQ(pendingText(), "99:manual ");
  EXPECT_FALSE(q_->LibraryBusy(lib));
  EXPECT_TRUE(q_->LibraryBusy(99));
}

TEST_F(QueueTest, CancelledItemRefreshJob) {
  int64_t lib = library("Films");
  engine_.setBlock(true);
  start();
  q_->EnqueueItemRefresh(lib, 3, "Film");
  ASSERT_TRUE(engine_.awaitCalls(1));
  // The engine's own cancel answers false here; what ends the job is its context, which makes
  // RefreshItem return the cancelled error.
  auto r = q_->CancelItemRefresh(ctx_, lib, 3, "Film");
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.value);
  awaitKind("refresh.cancelled");
  EXPECT_TRUE(logs_->contains("Metadata refresh of 'Film' (item 3) cancelled after"));
}

// The scanner's failure comes back beside what the queue itself cancelled.
TEST_F(QueueTest, ItemRefreshCancelKeepsItsFlagWhenTheScannerFails) {
  int64_t lib = library("Films");
  struct Case {
    std::string name;
    bool waiting;
    base::Result<bool> scanner;
    // True when either the queue dropped a waiting refresh or the scanner reports that it
    // cancelled one.
    bool wantFlag;
    // Independent of wantFlag: in the second case the queue drops its job and the scanner fails,
    // so the caller gets both true and the error.
    bool wantErr;
  };
  const base::Result<bool> failed = base::Fail("refresh workers unavailable");
  for (const Case& c : {Case{"dropped, scanner fine", true, false, true, false},
                        Case{"dropped, scanner failed", true, failed, true, true},
                        Case{"nothing waiting, scanner failed", false, failed, false, true},
                        Case{"scanner cancelled", false, true, true, false}}) {
    SCOPED_TRACE(c.name);
    if (c.waiting) q_->EnqueueItemRefresh(lib, 3, "Film");
    engine_.cancelResult = c.scanner;
    auto r = q_->CancelItemRefresh(ctx_, lib, 3, "Film");
    EXPECT_EQ(r.value, c.wantFlag);
    ASSERT_EQ(r.err.has_value(), c.wantErr);
    if (c.wantErr) {
      EXPECT_EQ(r.err->Message(), "refresh workers unavailable");
    }
  }
}

struct RefreshCase {
  std::string name;
  base::Result<bool> result;
  std::string wantKind;  // empty: nothing published at the end
  std::string wantLog;
};

TEST_F(QueueTest, ItemRefreshOutcomes) {
  // The result true means that other workers finish the job, so refresh.started stays the last
  // event; false ends it at once, and an error adds refresh.failed with its text.
  const std::vector<RefreshCase> cases{
      {"handed to the workers", true, "", "handed to the refresh worker"},
      {"nothing to fetch", false, "refresh.finished", "finished — nothing to fetch"},
      {"failed", base::Fail("metadata matching is off for this library"), "refresh.failed", "failed after"},
  };
  int64_t lib = library("Films");
  start();
  int64_t item = 0;
  for (const RefreshCase& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(engine_.mu);
      engine_.refreshResult = c.result;
    }
    events_.clear();
    q_->EnqueueItemRefresh(lib, ++item, "Film");
    awaitKind("refresh.started");
    // Waits for idle as well as the log line, so the closing event is out before the kinds are
    // read.
    EXPECT_TRUE(orvo::testing::Eventually([&] { return logs_->contains(c.wantLog) && !q_->Busy(); }));
    auto ks = kinds();
    EXPECT_EQ(ks.back(), c.wantKind.empty() ? "refresh.started" : c.wantKind);
    if (c.wantKind == "refresh.failed") {
      EXPECT_EQ(drain().back().at("detail").as_string(), "metadata matching is off for this library");
    }
  }
}

// The worker can take a job the moment it is queued; a client must still see it queued before
// it starts, for scans and refreshes alike.
TEST_F(QueueTest, AJobIsAnnouncedAsQueuedBeforeItStarts) {
  int64_t lib = library("Films");
  start();
  for (int i = 1; i <= 400; ++i) {
    q_->EnqueueItemRefresh(lib, i, "Film");
    if (i % 10 == 0) q_->Enqueue(lib, "", "manual");
    // Letting the queue run empty each time means the next job meets an idle worker, where start
    // and announcement come closest together. It also keeps a scan from folding into one still
    // waiting.
    EXPECT_TRUE(orvo::testing::Eventually([&] { return !q_->Busy(); }));
    drain();
  }
  std::set<std::string> queued;
  int started = 0;
  for (const auto& o : drain()) {
    std::string kind(o.at("kind").as_string());
    // Refreshes are told apart by item, while all scans share one key. Erasing the key at each
    // start makes the next scan need a queued event of its own.
    std::string job = kind.starts_with("refresh.") ? "item " + std::to_string(o.at("itemId").as_int64()) : "scan";
    if (kind.ends_with(".queued")) queued.insert(job);
    if (kind.ends_with(".started")) {
      ++started;
      EXPECT_EQ(queued.erase(job), 1u) << job << " started before it was queued";
    }
  }
  // 400 refreshes and a scan at each tenth step: 400 + 40.
  EXPECT_EQ(started, 440);
}

TEST_F(QueueTest, PublishRefreshDone) {
  struct Case {
    std::optional<base::Error> err;
    std::string kind;
  };
  store::Library lib;
  lib.ID = 3;
  lib.Title = "Films";
  // Wrapping does not hide the kind of an error: a wrapped cancel still counts as cancelled. A
  // deadline that ran out is a failure.
  for (const Case& c : {Case{std::nullopt, "refresh.finished"},
                        Case{base::Error::Of(base::ErrCanceled).Wrap("fetch"), "refresh.cancelled"},
                        Case{base::Error("upstream 503"), "refresh.failed"},
                        Case{base::Error::Of(base::ErrDeadlineExceeded).Wrap("fetch"), "refresh.failed"}}) {
    events_.clear();
    q_->PublishRefreshDone(lib, 8, "Heat (1995)", c.err);
    auto evs = drain();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].at("kind").as_string(), c.kind);
    EXPECT_EQ(evs[0].at("itemTitle").as_string(), "Heat (1995)");
    EXPECT_EQ(evs[0].at("libraryTitle").as_string(), "Films");
    EXPECT_EQ(evs[0].contains("detail"), c.kind == "refresh.failed");
    if (c.err && c.kind == "refresh.failed") {
      EXPECT_EQ(evs[0].at("detail").as_string(), c.err->Message());
    }
  }
}

TEST_F(QueueTest, EnqueueAll) {
  auto none = q_->EnqueueAll(ctx_, "manual");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  EXPECT_FALSE(q_->Busy());
  int64_t a = library("A"), b = library("B");
  q_->Enqueue(b, "", "watcher");
  auto n = q_->EnqueueAll(ctx_, "maintenance");
  ASSERT_TRUE(n);
  // Library B counts too, though it already waited: its scan keeps its place and the reason
  // "watcher", and only A is added.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(pendingText(), std::to_string(b) + ":watcher " + std::to_string(a) + ":maintenance ");
}

TEST_F(QueueTest, NoteProgressOnlyForTheRunningScan) {
  int64_t lib = library("Films");
  engine_.setBlock(true);
  start();
  q_->Enqueue(lib, "", "manual");
  ASSERT_TRUE(engine_.awaitCalls(1));
  // Progress for a library that is not the running one is dropped.
  q_->NoteProgress(lib + 1, ScanProgress{"walking", 1, 2, "x"});
  EXPECT_FALSE(q_->State().Running->Progress);
  q_->NoteProgress(lib, ScanProgress{"scanning", 3, 9, "Heat"});
  State s = q_->State();
  ASSERT_TRUE(s.Running);
  EXPECT_EQ(s.Running->LibraryTitle, "Films");
  EXPECT_EQ(s.Running->Reason, "manual");
  ASSERT_TRUE(s.Running->Progress);
  EXPECT_EQ(s.Running->Progress->Done, 3);
  EXPECT_GT(s.Running->StartedAt, 0);
  engine_.setBlock(false);
}

}  // namespace
}  // namespace orvo::scanqueue
