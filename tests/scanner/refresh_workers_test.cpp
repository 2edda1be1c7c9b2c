// The refresher's long-lived workers against the stand-in: the gate (blocked, held), the wake
// handed on from one worker to the other, cancels of running and queued refreshes, the idle
// probe, and the scan queue's item refresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "eventually.h"
#include "match_fixture.h"
#include "scanner/refresher.h"

namespace orvo::scanner {
namespace {

using namespace std::chrono_literals;
using orvo::testing::Eventually;

class RefreshWorkersTest : public MatchTest {
 protected:
  void SetUp() override {
    MatchTest::SetUp();
    sc_->Hooks().OnRefreshDone = [this](const store::Library&, int64_t itemID, const std::string&,
                                        const std::optional<base::Error>& err) {
      std::lock_guard lock(mu_);
      done_.emplace_back(itemID, err ? err->Message() : "");
    };
    refresher_ = std::make_unique<Refresher>(
        *sc_,
        [this] {
          std::lock_guard lock(mu_);
          ++gateReads_[std::this_thread::get_id()];
          return GateState{held_.load(), blocked_.load()};
        },
        base::Logger(log_));
    sc_->SetRefresher(refresher_.get());
  }
  void TearDown() override {
    stop();
    MatchTest::TearDown();
  }

  // A film of the library matched to the GUID, pending its first refresh.
  int64_t matchedFilm(int64_t libraryID, const std::string& guid, const std::string& title = "Scanned Title") {
    int64_t id =
        film(libraryID, "/r" + std::to_string(libraryID) + "/" + std::to_string(++films_) + ".mkv", title, 1999);
    match(id, guid);
    return id;
  }
  int64_t col(const std::string& column, int64_t itemID) {
    return scalar("SELECT " + column + " FROM item_metadata_state WHERE item_id = ?", itemID);
  }
  bool refreshed(int64_t itemID) { return text("SELECT title FROM items WHERE id = ?", itemID) != "Scanned Title"; }
  // Workers whose timer never ticks during a test: only kicks wake them.
  void start() {
    workers_ = std::jthread([this] { refresher_->Run(runCtx_, 1h); });
  }
  void stop() {
    runCtx_.Cancel();
    if (workers_.joinable()) workers_.join();
  }
  bool inFlight(int64_t itemID) {
    for (const auto& r : refresher_->InFlight())
      if (r.ItemID == itemID) return true;
    return false;
  }
  std::vector<std::pair<int64_t, std::string>> done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  // How often each worker has read the gate so far, fewest first.
  std::vector<int> gateReads() {
    std::lock_guard lock(mu_);
    std::vector<int> n;
    for (const auto& [thread, reads] : gateReads_) n.push_back(reads);
    std::sort(n.begin(), n.end());
    return n;
  }

  std::atomic<int64_t> held_{0};
  std::atomic<bool> blocked_{false};
  std::unique_ptr<Refresher> refresher_;
  base::Context runCtx_ = base::Context().WithCancel();
  std::jthread workers_;
  int films_ = 0;
  std::vector<std::pair<int64_t, std::string>> done_;
  std::map<std::thread::id, int> gateReads_;
};

TEST_F(RefreshWorkersTest, BlockedGateThenOneKickWakesBothWorkers) {
  int64_t lib = library("movie", {"/r"});
  int64_t slow = matchedFilm(lib, "orvo://movie/tmdb-603");
  int64_t fast = matchedFilm(lib, "orvo://movie/tmdb-27205");
  // The first provider call hangs until the test lets it go, however slow the machine.
  post("/__admin/faults", R"({"path":"/tmdb/v1/metadata*","hold":true,"times":1})");

  blocked_ = true;
  start();
  refresher_->Kick();
  ASSERT_TRUE(Eventually([&] { return log_->contains("Refresh worker waiting — the scan queue is busy"); }));
  // Both workers go round their loop again, kicked, and read the blocked gate at least twice:
  // a claim after a read would have called the stand-in before the next read.
  ASSERT_TRUE(Eventually([&] {
    refresher_->Kick();
    auto reads = gateReads();
    return reads.size() == 2 && reads[0] >= 2;
  })) << ::testing::PrintToString(gateReads());
  EXPECT_TRUE(requests().empty()) << "nothing is claimed while the gate is blocked";
  auto idle = refresher_->LibraryIdle(ctx_, lib);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle) << "due items keep the library busy";

  // One kick: the worker it wakes hands the wake on, so the other takes the second item while
  // the first still hangs. A worker still on its way back from an earlier kick is handed no
  // wake (and sleeps till its tick), so the kick comes once both wait.
  ASSERT_TRUE(Eventually([&] { return refresher_->WaitingWorkers() == 2; }));
  blocked_ = false;
  refresher_->Kick();
  ASSERT_TRUE(Eventually([&] { return refreshed(fast) || refreshed(slow); }));
  if (refreshed(slow)) std::swap(slow, fast);  // whichever called the provider first hangs
  ASSERT_TRUE(Eventually([&] { return !inFlight(fast); }));
  EXPECT_TRUE(inFlight(slow));
  auto running = refresher_->InFlight();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].Title, "Scanned Title (1999)");
  idle = refresher_->LibraryIdle(ctx_, lib);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle) << "a running refresh keeps the library busy";
  post("/__admin/release", "{}");
  ASSERT_TRUE(Eventually([&] { return refreshed(slow) && refresher_->InFlight().empty(); }));
  idle = refresher_->LibraryIdle(ctx_, lib);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(*idle);
  EXPECT_EQ(log_->starting("Refresh worker waiting").size(), 1u);
  EXPECT_EQ(log_->starting("Refresh worker resuming").size(), 1u);
}

TEST_F(RefreshWorkersTest, AHeldLibraryAndPersonRequestsOnly) {
  int64_t heldLib = library("movie", {"/a"}), other = library("movie", {"/b"});
  int64_t inHeld = matchedFilm(heldLib, "orvo://movie/tmdb-603");
  int64_t background = matchedFilm(other, "orvo://movie/tmdb-27205");
  int64_t requested = matchedFilm(other, "orvo://movie/tmdb-194");
  ASSERT_TRUE(store_->RequestRefresh(ctx_, requested, 1));
  held_ = heldLib;
  start();
  refresher_->Kick();
  ASSERT_TRUE(Eventually([&] { return refreshed(inHeld) && refreshed(requested) && refresher_->InFlight().empty(); }));
  EXPECT_FALSE(refreshed(background));
  EXPECT_EQ(col("refresh_pending", background), 1);
  // Items in back-off are not due: the library counts as idle.
  exec("UPDATE item_metadata_state SET refresh_after = " + std::to_string(nowMillis() + 3'600'000) +
       " WHERE item_id = " + std::to_string(background));
  auto idle = refresher_->LibraryIdle(ctx_, other);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(*idle);
  auto pending = refresher_->Pending(ctx_);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->at(other), 1);
  EXPECT_FALSE(pending->contains(heldLib));
}

TEST_F(RefreshWorkersTest, CancelsOfRunningAndQueuedRefreshes) {
  int64_t lib = library("movie", {"/r"});
  int64_t running = matchedFilm(lib, "orvo://movie/tmdb-603");
  post("/__admin/faults", R"({"path":"/tmdb/v1/metadata*","delayMs":30000,"times":1})");
  ASSERT_TRUE(store_->RequestRefresh(ctx_, running, 1));
  // Queued but waiting out a back-off, so that only the first is claimed.
  int64_t requested = matchedFilm(lib, "orvo://movie/tmdb-27205");
  ASSERT_TRUE(store_->RequestRefresh(ctx_, requested, 1));
  int64_t background = matchedFilm(lib, "orvo://movie/tmdb-194");
  exec("UPDATE item_metadata_state SET refresh_after = " + std::to_string(nowMillis() + 3'600'000) +
       " WHERE item_id IN (" + std::to_string(requested) + ", " + std::to_string(background) + ")");
  start();
  refresher_->Kick();
  ASSERT_TRUE(Eventually([&] { return inFlight(running); }));

  store::Library l = this->lib(lib);
  // Running: the refresh ends through its own cancel and reports itself.
  auto c = sc_->CancelItemRefresh(ctx_, l, running, "Scanned Title (1999)");
  ASSERT_TRUE(c);
  EXPECT_TRUE(*c);
  ASSERT_TRUE(Eventually([&] { return !events("metadata.cancelled").empty() && !done().empty(); }));
  EXPECT_EQ(done().front(), (std::pair<int64_t, std::string>{running, "context canceled"}));
  EXPECT_EQ(col("refresh_pending", running), 0);
  EXPECT_FALSE(refreshed(running));

  // Queued at a person's request: dequeued and reported cancelled at once.
  c = sc_->CancelItemRefresh(ctx_, l, requested, "Inception (1999)");
  ASSERT_TRUE(c);
  EXPECT_TRUE(*c);
  auto reports = done();
  EXPECT_NE(std::find(reports.begin(), reports.end(), std::pair<int64_t, std::string>{requested, "context canceled"}),
            reports.end());
  EXPECT_EQ(col("refresh_pending", requested), 0);

  // Queued in the background: left alone.
  c = sc_->CancelItemRefresh(ctx_, l, background, "x");
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
  EXPECT_EQ(col("refresh_pending", background), 1);

  // The library's cancel answers the rows it dequeued.
  auto n = sc_->CancelLibraryRefresh(ctx_, l);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(col("refresh_pending", background), 0);
  EXPECT_EQ(refresher_->CancelLibrary(lib), 0);
  EXPECT_FALSE(refresher_->CancelItem(running));
}

TEST_F(RefreshWorkersTest, ItemRefreshForTheScanQueue) {
  int64_t lib = library("movie", {"/r"});
  store::Library l = this->lib(lib);

  // Matched and current: nothing to fetch, no provider request.
  int64_t current = matchedFilm(lib, "orvo://movie/tmdb-603");
  exec("UPDATE item_metadata_state SET refresh_pending = 0");
  resetStandin();
  auto r = sc_->RefreshItem(ctx_, l, current);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(*r);
  EXPECT_TRUE(requests().empty());

  // Unmatched: matched first, then queued at a person's priority for the workers.
  int64_t unmatched = film(lib, "/r/Inception (2010).mkv", "Inception", 2010);
  r = sc_->RefreshItem(ctx_, l, unmatched);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(col("refresh_priority", unmatched), 1);
  EXPECT_TRUE(log_->contains("Refresh: searched for item " + std::to_string(unmatched) + " — 1 matched"));

  // Gone, and matching off.
  r = sc_->RefreshItem(ctx_, l, 9999);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(log_->contains("Refresh: item 9999 is gone — nothing to refresh"));
  Metadata off(deps(nullptr));
  r = off.RefreshItem(ctx_, l, current);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrMatchingOff));
  EXPECT_EQ(scanner_->Core().quietProgress.load(), 0);
}

}  // namespace
}  // namespace orvo::scanner
