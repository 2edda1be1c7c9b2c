// Real catalogue and statistics files in a temporary data directory, a wall clock the test sets
// (its local time is UTC), preferences written as the API writes them, and the bus's events.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "capture_log.h"
#include "db/open.h"
#include "events/bus.h"
#include "store/store.h"
#include "tasks/task.h"
#include "temp_dir.h"

namespace orvo::tasks {

class TasksTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto dbs = db::Open(dir_ / "orvo.db", dir_ / "stats.db");
    ASSERT_TRUE(dbs) << dbs.error().Message();
    dbs_ = *dbs;
    store_.emplace(dbs_.catalogue, dbs_.stats);
    paths_ = {dir_.path().string(), dir_.file("orvo.db"), dir_.file("stats.db"), dir_.file("cache"),
              dir_.file("assets")};
    events_ =
        bus_.SubscribeFuncN(1024, [](const events::Event& e) { return e.type == "task" || e.type == "activity"; });
  }

  // Unix ms of a UTC (the test's local) date and time.
  static int64_t at(int year, int month, int day, int hour, int minute = 0) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return int64_t(::timegm(&t)) * 1000;
  }

  Clock clock() {
    return {[this] { return nowMs_.load(); },
            [](int64_t ms) {
              std::time_t s = std::time_t(ms / 1000);
              std::tm t{};
              ::gmtime_r(&s, &t);
              return t;
            }};
  }

  void setPref(const std::string& key, const std::string& value) {
    ASSERT_TRUE(store_->SetCloudState(ctx_, "pref:" + key, value));
  }

  // The body's view of this data directory, backing up into backupDir.
  Env env(const std::string& backupDir = "") {
    clock_ = clock();
    return Env{*store_,         scans_,           base::Logger(log_), paths_.DataDir, paths_.DBPath, paths_.StatsDBPath,
               paths_.CacheDir, paths_.AssetsDir, backupDir,          analysis_,      clock_,        diskFree_};
  }

  // The task and activity events published so far, as {type, data}.
  std::vector<std::pair<std::string, boost::json::object>> takeEvents() {
    std::vector<std::pair<std::string, boost::json::object>> out;
    while (auto ev = events_.Queue().TryPop()) out.emplace_back(ev->type, ev->data->as_object());
    return out;
  }

  int64_t count(db::Pool& pool, const std::string& sql) {
    int64_t n = -1;
    auto st = pool.Query(ctx_, sql);
    EXPECT_TRUE(st) << st.error().Message();
    if (st) {
      EXPECT_TRUE(st->One([&](const db::Row& r) { n = r.Int64(0); }));
    }
    return n;
  }

  std::shared_ptr<orvo::testing::CaptureLog> log_ = std::make_shared<orvo::testing::CaptureLog>();
  testing::TempDir dir_;
  base::Context ctx_;
  db::Databases dbs_;
  std::optional<store::Store> store_;
  Paths paths_;
  std::atomic<int64_t> nowMs_{at(2026, 3, 5, 4)};
  Clock clock_;
  ScanQueue scans_;
  Analysis analysis_;
  DiskUsageFn diskFree_ = base::DiskFree;
  events::Bus bus_;
  events::Subscription events_;
};

}  // namespace orvo::tasks
