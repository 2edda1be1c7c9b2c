// A Scanner over a small catalogue (the store's metadata fixture) whose Matcher talks to a
// stand-in metadata service started for the test; item events, progress and log lines are kept.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "../store/metadata_fixture.h"
#include "capture_log.h"
#include "httplog/transport.h"
#include "pref_map.h"
#include "provider/matcher.h"
#include "scanner/core.h"
#include "scanner/metadata.h"
#include "standin_server.h"
#include "toolrun/process.h"
#include "toolrun/runner.h"

namespace orvo::scanner {

class MatchTest : public store::MetadataFixture {
 protected:
  void SetUp() override {
    MetadataFixture::SetUp();
    scanner_.emplace(Deps{.Store = *store_,
                          .Tools = tools_,
                          .Prefs = prefs_,
                          .ServerID = kServer,
                          .AssetsDir = (dir_ / "assets").string(),
                          .CacheDir = (dir_ / "cache").string(),
                          .Log = base::Logger(log_)});
    rebuild(deps(&matcher_));
    sc_->Hooks().OnItemEvent = [this](const ItemEvent& ev) {
      std::lock_guard lock(mu_);
      events_.push_back(ev);
    };
    sc_->Hooks().OnProgress = [this](const Progress& p) {
      std::lock_guard lock(mu_);
      progress_.push_back(p);
    };
  }

  // The metadata side's dependencies over the fixture's scanner, with the matcher (none turns
  // matching off).
  MetadataDeps deps(provider::Matcher* matcher) {
    return MetadataDeps{.Scanner = *scanner_, .Matcher = matcher, .DefaultChain = {tmdb()}};
  }
  // Rebuilds the metadata side from d; the hooks stay with the scanner.
  void rebuild(MetadataDeps d) {
    metadata_.emplace(std::move(d));
    sc_ = &*metadata_;
    scanner_->SetMetadata(sc_);
  }

  std::string tmdb() const { return standin_.url("/tmdb"); }
  std::string tvdb() const { return standin_.url("/tvdb"); }

  void post(const std::string& path, const std::string& json) {
    auto r = standin_.post(path, json);
    ASSERT_LT(r.status, 300) << path << ": " << r.body;
  }
  // Forgets the stand-in's faults and request log.
  void resetStandin() {
    standin_.del("/__admin/faults");
    standin_.del("/__admin/requests");
  }
  // The paths the stand-in received, with their queries.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    auto doc = boost::json::parse(standin_.get("/__admin/requests").body);
    for (const auto& r : doc.at("requests").as_array()) {
      std::string q(r.at("query").as_string());
      out.push_back(std::string(r.at("path").as_string()) + (q.empty() ? "" : "?" + q));
    }
    return out;
  }

  store::Library lib(int64_t id, std::vector<std::string> chain = {}) {
    auto l = store_->LibraryByID(ctx_, id);
    EXPECT_TRUE(l && *l);
    store::Library out = l && *l ? **l : store::Library{};
    out.ProviderChain = std::move(chain);
    return out;
  }
  // A film with a stored year and external ids, as the scan stores one from its file name.
  int64_t film(int64_t libraryID, const std::string& path, const std::string& title, std::optional<int64_t> year,
               std::map<std::string, std::string> ids = {}) {
    store::ProbedFile f = file(path, "h" + std::to_string(++hashes_), title);
    if (year) f.Year = int(*year);
    f.ExternalIDs = std::move(ids);
    return commitOne(libraryID, f).ItemID;
  }

  std::vector<ItemEvent> events(const std::string& kind = "") {
    std::lock_guard lock(mu_);
    std::vector<ItemEvent> out;
    for (const auto& e : events_)
      if (kind.empty() || e.Kind == kind) out.push_back(e);
    return out;
  }
  std::vector<Progress> progress() {
    std::lock_guard lock(mu_);
    return progress_;
  }
  void clearEvents() {
    std::lock_guard lock(mu_);
    events_.clear();
    progress_.clear();
  }
  std::string guidOf(int64_t itemID) { return text("SELECT guid FROM items WHERE id = ?", itemID); }
  std::string stateGUID(int64_t itemID) {
    return text("SELECT COALESCE(provider_guid, '') FROM item_metadata_state WHERE item_id = ?", itemID);
  }
  std::string asset(int64_t itemID, const std::string& name) {
    return (dir_ / "assets" / "items" / std::to_string(itemID) / name).string();
  }
  bool hasAsset(int64_t itemID, const std::string& name) { return std::filesystem::exists(asset(itemID, name)); }

  // dropped was merged into kept: its row and artwork folder are gone, kept holds both media and
  // the users' state rows, and the one "metadata.matched" event names kept with dropped.
  void expectMerged(int64_t kept, int64_t dropped, int64_t media, int64_t states) {
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM items WHERE id = ?", dropped), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM media WHERE item_id = ?", kept), media);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM user_item_state WHERE item_id = ?", kept), states);
    EXPECT_FALSE(std::filesystem::exists(asset(dropped, "")));
    auto matched = events("metadata.matched");
    ASSERT_EQ(matched.size(), 1u);
    EXPECT_EQ(matched[0].ItemID, kept);
    EXPECT_EQ(matched[0].MergedFrom, dropped);
  }

  orvo::testing::StandinMetadata standin_;
  std::shared_ptr<orvo::testing::CaptureLog> log_ = std::make_shared<orvo::testing::CaptureLog>();
  httplog::CallIDs ids_;
  provider::Matcher matcher_{"1.0.0", base::Logger(log_), ids_};
  toolrun::Spawner spawner_;
  toolrun::Runner tools_{spawner_, std::nullopt};
  orvo::testing::PrefMap prefs_;
  std::optional<Scanner> scanner_;
  std::optional<Metadata> metadata_;
  Metadata* sc_ = nullptr;
  int hashes_ = 0;
  std::mutex mu_;
  std::vector<ItemEvent> events_;
  std::vector<Progress> progress_;
};

}  // namespace orvo::scanner
