// Shortcuts for building a small catalogue through the scanner's write operations.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "store/library.h"
#include "store/probe_job.h"
#include "store/probed_file.h"
#include "store/show_path.h"
#include "store/store.h"
#include "store/subtitle_rows.h"
#include "store_fixture.h"

namespace orvo::store {

// Each building helper runs real store operations and records trouble as a non-fatal failure,
// returning an empty or default value. Tests that depend on an id should therefore check it before
// going on.
class WriteFixture : public StoreTest {
 protected:
  // Goes to the store with each file and is also built into the GUIDs made by showPath, so both
  // name the same server.
  static constexpr const char* kServer = "5f0c6a1e-0000-4000-8000-000000000001";

  void SetUp() override {
    StoreTest::SetUp();
    clock_ = 1'700'000'000'000;
  }
  int64_t now() const { return clock_.load(); }

  int64_t library(const std::string& type, const std::vector<std::string>& locations) {
    CreateLibraryParams p;
    p.Type = type;
    p.Title = type + " library";
    p.Locations = locations;
    auto lib = store_->CreateLibrary(ctx_, p);
    EXPECT_TRUE(lib) << lib.error().Message();
    return lib ? lib->ID : 0;
  }

  // Size and modification time are the same for all files, so tests tell contents apart by the
  // hash alone. A file given no further type is stored as a movie.
  static ProbedFile file(const std::string& path, const std::string& hash, const std::string& title = "A Film") {
    ProbedFile f;
    f.Path = path;
    f.SizeBytes = 1000;
    f.MtimeNs = 42;
    f.ContentHash = hash;
    f.Title = title;
    f.SortTitle = title;
    return f;
  }

  // Commits the files in one immediate transaction, as the scan pipeline does.
  std::vector<UpsertResult> commit(int64_t libraryID, const std::vector<ProbedFile>& files) {
    std::vector<UpsertResult> out;
    auto tx = store_->BeginWrite(ctx_);
    EXPECT_TRUE(tx) << tx.error().Message();
    if (!tx) return out;
    for (const auto& f : files) {
      auto r = store_->UpsertProbedFile(ctx_, *tx, libraryID, kServer, f);
      EXPECT_TRUE(r) << f.Path << ": " << r.error().Message();
      // Leaving here skips Commit, so the files already written in this transaction are not kept:
      // either the whole list lands or none of it.
      if (!r) return {};
      out.push_back(*r);
    }
    auto c = tx->Commit();
    EXPECT_TRUE(c) << c.error().Message();
    return out;
  }
  UpsertResult commitOne(int64_t libraryID, const ProbedFile& f) {
    auto r = commit(libraryID, {f});
    return r.empty() ? UpsertResult{} : r.front();
  }

  // Show "Show" with season 1 gets the keys show/Show and season/Show/1. The GUIDs also contain
  // the library id, so equal names in two libraries give different GUIDs.
  static ShowPath showPath(int64_t libraryID, const std::string& show, int season) {
    ShowPath p;
    p.ShowKey = "show/" + show;
    p.ShowGUID = "local://" + std::string(kServer) + "/" + std::to_string(libraryID) + "/show/" + show;
    p.ShowTitle = show;
    p.ShowSortTitle = show;
    p.SeasonKey = "season/" + show + "/" + std::to_string(season);
    p.SeasonGUID = "local://" + std::string(kServer) + "/" + std::to_string(libraryID) + "/" + p.SeasonKey;
    p.Season = season;
    return p;
  }

  // Files an episode under its show and season and commits it.
  UpsertResult episode(int64_t libraryID, const std::string& show, int season, int number, const std::string& path,
                       const std::string& hash) {
    // Containers and episode share one transaction: the season id returned by EnsureShowPath is
    // used as the parent before anything is committed.
    auto tx = store_->BeginWrite(ctx_);
    EXPECT_TRUE(tx);
    if (!tx) return {};
    auto ids = store_->EnsureShowPath(ctx_, *tx, libraryID, showPath(libraryID, show, season));
    EXPECT_TRUE(ids) << ids.error().Message();
    if (!ids) return {};
    ProbedFile f = file(path, hash, show + " episode");
    f.MetadataType = "episode";
    f.ParentID = ids->SeasonID;
    f.Idx = number;
    auto r = store_->UpsertProbedFile(ctx_, *tx, libraryID, kServer, f);
    EXPECT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(tx->Commit());
    return r ? *r : UpsertResult{};
  }

  // One integer (or NULL as -1) read from the catalogue.
  int64_t scalar(const std::string& sql, int64_t arg = 0) {
    // The argument is passed along even when the SQL has no placeholder. A result of -1 means NULL
    // or a stored -1, which callers cannot tell apart; -2 means that no row was read, and that
    // also fails the test.
    auto st = dbs_.catalogue->Query(ctx_, sql, arg);
    EXPECT_TRUE(st) << st.error().Message();
    int64_t v = -2;
    if (st) {
      auto one = st->One([&](const db::Row& r) { v = r.IsNull(0) ? -1 : r.Int64(0); });
      EXPECT_TRUE(one && *one) << sql;
    }
    return v;
  }
  std::string text(const std::string& sql, int64_t arg = 0) {
    auto st = dbs_.catalogue->Query(ctx_, sql, arg);
    EXPECT_TRUE(st) << st.error().Message();
    std::string v = "<none>";
    if (st) {
      auto one = st->One([&](const db::Row& r) { v = r.IsNull(0) ? "<null>" : r.Text(0); });
      EXPECT_TRUE(one && *one) << sql;
    }
    return v;
  }
  // Soft deletion is any non-NULL deleted_at, whatever its value. An item that does not exist
  // would also give true, but scalar has by then recorded a failure.
  bool deleted(int64_t itemID) { return scalar("SELECT deleted_at FROM items WHERE id = ?", itemID) != -1; }
};

}  // namespace orvo::store
