// A scan queue over fresh databases, a scripted engine in place of the scanner, and the
// activity events it publishes.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture_log.h"
#include "db/open.h"
#include "events/bus.h"
#include "eventually.h"
#include "scanqueue/queue.h"
#include "store/store.h"
#include "temp_dir.h"

namespace orvo::scanqueue {

// Scans and refreshes as the test scripts them: each call is recorded; while `block` is set a
// scan or refresh waits until released or cancelled.
class ScriptedEngine : public Engine {
 public:
  // The call is recorded before the wait, so awaitCalls already counts a job that is still
  // blocked. Ending ctx yields empty stats with the cancelled error, and the scripted outcome is
  // left unread.
  scanner::ScanOutcome Scan(const base::Context& ctx, const store::Library& library,
                            std::string_view subtree) override {
    record("scan " + std::to_string(library.ID) + " '" + std::string(subtree) + "'");
    if (!waitRelease(ctx)) return {scanner::Stats{}, base::Error::Of(base::ErrCanceled)};
    // waitRelease has given mu back by now, so it is taken again to copy the outcome; a test that
    // changes the script while the worker runs holds the same mutex.
    std::lock_guard lock(mu);
    return outcome;
  }
  base::Result<bool> RefreshItem(const base::Context& ctx, const store::Library& library, int64_t itemID) override {
    record("refresh " + std::to_string(library.ID) + " " + std::to_string(itemID));
    if (!waitRelease(ctx)) return base::Fail(base::Error::Of(base::ErrCanceled));
    std::lock_guard lock(mu);
    return refreshResult;
  }
  // Unlike Scan and RefreshItem this ignores `block`, so a test can cancel a refresh while the job
  // itself is still held up in waitRelease.
  base::Result<bool> CancelItemRefresh(const base::Context&, const store::Library& library, int64_t itemID,
                                       std::string_view title) override {
    record("cancel " + std::to_string(library.ID) + " " + std::to_string(itemID) + " " + std::string(title));
    std::lock_guard lock(mu);
    return cancelResult;
  }
  // The fixed 7 comes back as the "pending" value of the scan.refreshing event.
  int64_t ReportRefreshBacklog(const base::Context&, int64_t) override { return 7; }

  std::vector<std::string> calls() {
    std::lock_guard lock(mu);
    return calls_;
  }
  // Waits until n calls were made.
  bool awaitCalls(std::size_t n) {
    return orvo::testing::Eventually([&] { return calls().size() >= n; });
  }
  void setBlock(bool b) {
    std::lock_guard lock(mu);
    block = b;
    cv.notify_all();
  }

  // Guards the calls and the script below. It is public so that a test can lock it around a
  // change; calls() and setBlock lock it themselves and must not be called with it held, since
  // std::mutex is not recursive.
  std::mutex mu;
  std::condition_variable_any cv;
  bool block = false;
  scanner::ScanOutcome outcome{scanner::Stats{}, std::nullopt};
  base::Result<bool> refreshResult = false;
  base::Result<bool> cancelResult = false;

 private:
  void record(std::string call) {
    std::lock_guard lock(mu);
    calls_.push_back(std::move(call));
  }
  // False when ctx ended while blocked.
  bool waitRelease(const base::Context& ctx) {
    std::unique_lock lock(mu);
    return ctx.Wait(lock, cv, [&] { return !block; });
  }
  std::vector<std::string> calls_;
};

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dbs = db::Open(dir_ / "orvo.db", dir_ / "stats.db");
    ASSERT_TRUE(dbs) << dbs.error().Message();
    dbs_ = *dbs;
    store_ = std::make_unique<store::Store>(dbs_.catalogue, dbs_.stats);
    sub_ = bus_.SubscribeFuncN(1024, [](const events::Event& e) { return e.type == "activity"; });
    auto [h, log] = orvo::testing::CaptureLogger();
    logs_ = h;
    q_ = std::make_unique<Queue>(Deps{store_.get(), &engine_, &bus_, log, dir_.file("assets"), dir_.file("cache")});
  }
  // The worker must end before the queue and engine it uses are destroyed. Cancelling workerCtx_
  // is what tells it to, as jthread's own stop request does not reach Run.
  void TearDown() override { stop(); }

  int64_t library(const std::string& title) {
    store::CreateLibraryParams p;
    p.Type = "movie";
    p.Title = title;
    p.Locations = {dir_.file("media-" + title)};
    auto lib = store_->CreateLibrary(ctx_, p);
    EXPECT_TRUE(lib) << lib.error().Message();
    return lib ? lib->ID : 0;
  }
  void exec(const std::string& sql, db::Pool* pool = nullptr) {
    auto c = (pool ? *pool : *dbs_.catalogue).Conn(ctx_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->ExecScript(sql));
  }
  int64_t count(const std::string& sql) {
    // Starts at -1 so a query that fails cannot pass for a count of 0.
    int64_t n = -1;
    auto st = dbs_.catalogue->Query(ctx_, sql);
    EXPECT_TRUE(st);
    if (st) {
      EXPECT_TRUE(st->One([&](const db::Row& r) { n = r.Int64(0); }));
    }
    return n;
  }

  // Separate from SetUp so that a test can fill the queue with nobody draining it, or set
  // callbacks and `block` before the worker reads them.
  void start() {
    worker_ = std::jthread([this] { q_->Run(workerCtx_); });
  }
  void stop() {
    workerCtx_.Cancel();
    if (worker_.joinable()) worker_.join();
  }

  // Every activity event so far (taken off the subscription), as JSON objects.
  std::vector<boost::json::object> drain() {
    while (auto e = sub_.Queue().TryPop()) events_.push_back(e->data->as_object());
    // Answers everything since events_ was last cleared, not just what this call took off, so
    // looking at the history twice gives the same events again.
    return events_;
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& o : drain()) out.emplace_back(o.at("kind").as_string());
    return out;
  }
  // Waits until an event of that kind was published; answers the first one.
  boost::json::object awaitKind(const std::string& kind) {
    // Stays empty when the wait times out; the test is then marked as failed, and reading a key
    // with at() throws.
    boost::json::object found;
    EXPECT_TRUE(orvo::testing::Eventually([&] {
      for (const auto& o : drain())
        if (o.at("kind").as_string() == kind) {
          found = o;
          return true;
        }
      return false;
    })) << kind;
    return found;
  }
  // One entry per waiting job, each followed by a space: item 5 of library 1 gives "1:refresh:5 ".
  // The subtree is not shown, so two partial scans of a library look alike.
  std::string pendingText() {
    std::string out;
    for (const QueuedScan& s : q_->State().Pending)
      out += std::to_string(s.LibraryID) + ":" + s.Reason + (s.ItemID ? ":" + std::to_string(s.ItemID) : "") + " ";
    return out;
  }

  orvo::testing::TempDir dir_;
  base::Context ctx_;
  base::Context workerCtx_ = base::Context().WithCancel();
  db::Databases dbs_;
  std::unique_ptr<store::Store> store_;
  events::Bus bus_;
  events::Subscription sub_;
  std::vector<boost::json::object> events_;
  std::shared_ptr<orvo::testing::CaptureLog> logs_;
  ScriptedEngine engine_;
  std::unique_ptr<Queue> q_;
  std::jthread worker_;
};

}  // namespace orvo::scanqueue
