// A data directory with config.toml and both databases open, and a captured logger, for the
// run command's in-process tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "capture_log.h"
#include "config/config.h"
#include "db/open.h"
#include "store/store.h"

namespace orvo::cmd::testing {

// Builds the fixture in dependency order: a fresh directory, the config loaded from it, the
// databases at the paths that config gives, then the store over their handles. TearDown releases
// them in reverse.
class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test programs running side by side, the test name the tests within
    // one.
    dir =
        std::filesystem::path(::testing::TempDir()) / ("rundata-" + std::to_string(::getpid()) + "-" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    auto c = config::Load(dir.string());
    ASSERT_TRUE(c) << c.error().Message();
    cfg = std::move(*c);
    auto d = db::OpenWithLogger(cfg->DBPath(), cfg->StatsDBPath(), nullptr);
    ASSERT_TRUE(d) << d.error().Message();
    dbs = *d;
    st.emplace(dbs.catalogue, dbs.stats);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a failed ASSERT in SetUp, so the handles may still be
    // null here. The store goes first because it was built on them.
    st.reset();
    if (dbs.catalogue) dbs.catalogue->Close();
    if (dbs.stats) dbs.stats->Close();
    std::filesystem::remove_all(dir);
  }

  void setPref(const std::string& key, const std::string& value) {
    ASSERT_TRUE(st->SetCloudState(base::Context(), "pref:" + key, value));
  }
  // Whether a record with this message was logged.
  bool logged(const std::string& msg) const {
    for (const auto& r : capture->records())
      if (r.message == msg) return true;
    return false;
  }

  std::filesystem::path dir;
  std::unique_ptr<config::Config> cfg;
  db::Databases dbs;
  std::optional<store::Store> st;
  std::shared_ptr<orvo::testing::CaptureLog> capture = std::make_shared<orvo::testing::CaptureLog>();
  // Must stay declared after capture, since members are initialised in declaration order.
  base::Logger log{capture};
};

}  // namespace orvo::cmd::testing
