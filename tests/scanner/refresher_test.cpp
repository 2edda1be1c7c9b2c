// One refresh of the Refresher against the stand-in: metadata and artwork written, the
// back-off table and events over the stand-in's faults, stops and matching switched off.
#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"
#include "match_fixture.h"
#include "scanner/refresher.h"

namespace orvo::scanner {
namespace {

class RefresherTest : public MatchTest {
 protected:
  void SetUp() override {
    MatchTest::SetUp();
    sc_->Hooks().OnRefreshDone = [this](const store::Library&, int64_t itemID, const std::string& title,
                                        const std::optional<base::Error>& err) {
      std::lock_guard lock(mu_);
      done_.push_back({itemID, title, err ? err->Message() : ""});
    };
    sc_->Hooks().OnRefreshStatus = [this](int64_t libraryID, int64_t pending) {
      std::lock_guard lock(mu_);
      status_.emplace_back(libraryID, pending);
    };
  }

  // A film of a fresh library matched to the GUID, pending its first refresh.
  int64_t matchedFilm(const std::string& guid, const std::string& title = "Scanned Title") {
    // Each call makes a library with a root of its own, /r1, /r2 and so on, so the fixed file name
    // f.mkv never repeats a path. libID_ keeps only the library of the latest call.
    libID_ = library("movie", {"/r" + std::to_string(++libs_)});
    int64_t id = film(libID_, "/r" + std::to_string(libs_) + "/f.mkv", title, 1999);
    match(id, guid);
    return id;
  }
  // A new Refresher serves each drain, so nothing held in its memory reaches the next one.
  // Whatever a later drain knows of an earlier failure comes from the item_metadata_state row.
  base::Result<void> drain(const base::Context& ctx) {
    Refresher r(
        *sc_, [] { return GateState{}; }, base::Logger(log_));
    return r.RunPending(ctx);
  }
  int64_t col(const std::string& column, int64_t itemID) {
    return scalar("SELECT " + column + " FROM item_metadata_state WHERE item_id = ?", itemID);
  }
  static bool isJPEG(const std::string& path) {
    // The placeholder text "local" that the artwork test writes fails this check, so a true answer
    // also shows that such a file was replaced or never there.
    auto bytes = base::ReadFileCapped(path, 1 << 20);
    return bytes && bytes->size() > 3 && bytes->substr(0, 3) == "\xFF\xD8\xFF";
  }

  // err stays empty when a refresh is reported without an error.
  struct Done {
    int64_t item;
    std::string title, err;
  };
  int64_t libID_ = 0;
  int libs_ = 0;
  std::vector<Done> done_;
  std::vector<std::pair<int64_t, int64_t>> status_;
};

TEST_F(RefresherTest, RefreshesAMatchedFilm) {
  int64_t id = matchedFilm("orvo://movie/tmdb-603");
  ASSERT_TRUE(drain(ctx_));
  EXPECT_EQ(text("SELECT title FROM items WHERE id = ?", id), "The Matrix");
  EXPECT_EQ(text("SELECT studio FROM items WHERE id = ?", id), "Warner Bros.");
  EXPECT_EQ(text("SELECT release_date FROM items WHERE id = ?", id), "1999-03-31");
  EXPECT_EQ(genres(id), (std::vector<std::string>{"Action", "Science Fiction"}));
  EXPECT_EQ(externalIDs(id).at("imdb"), "tt0133093");
  EXPECT_EQ(col("refresh_pending", id), 0);
  EXPECT_EQ(text("SELECT provider_base FROM item_metadata_state WHERE item_id = ?", id), tmdb());
  EXPECT_TRUE(isJPEG(asset(id, "poster.jpg")));
  EXPECT_TRUE(isJPEG(asset(id, "backdrop.jpg")));
  // The download directory has to be empty again once both images are in the item's asset folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "cache" / "provider-dl"));
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[0].Kind, "metadata.updating");
  EXPECT_EQ(events()[0].Title, "Scanned Title (1999)");
  EXPECT_EQ(events()[1].Kind, "metadata.updated");
  EXPECT_TRUE(done_.empty()) << "only person-requested refreshes are reported back";
  EXPECT_EQ(status_, (std::vector<std::pair<int64_t, int64_t>>{{libID_, 0}}));
  EXPECT_TRUE(log_->contains("Refreshed 'The Matrix (1999)' (item " + std::to_string(id) +
                             ") from tmdb \u2014 poster true, backdrop true"));
}

// Every failure waits twice as long as the one before, up to an hour; a background item
// tells of its first failure only, and its queue state survives each one.
TEST_F(RefresherTest, BackOffOverProviderFaults) {
  int64_t id = matchedFilm("orvo://movie/tmdb-603");
  post("/__admin/faults", R"({"path":"/tmdb/v1/metadata/*","status":503})");
  const int64_t delays[] = {30, 60, 120, 240, 480, 960, 1920, 3600, 3600, 3600};
  const char* texts[] = {"30s", "1m0s", "2m0s", "4m0s", "8m0s", "16m0s", "32m0s", "1h0m0s", "1h0m0s", "1h0m0s"};
  for (int64_t attempts = 0; attempts < 10; ++attempts) {
    SCOPED_TRACE(attempts);
    // Seeding the row replaces real waiting: a zero refresh_after makes the item due now, and the
    // attempts column picks the step of the table. With attempts at 3 the next failure is the
    // fourth and waits 30 s doubled three times, 240 s; at 7 doubling would give 3840 s, so the
    // one-hour cap applies.
    exec("UPDATE item_metadata_state SET refresh_after = 0, refresh_attempts = " + std::to_string(attempts));
    // Taken before the drain, so the measured wait can only come out longer than the delay, by the
    // time the drain itself took. The 60 s of slack is wide: the first step accepts 30 s up to 90
    // s, which would let a 60 s wait pass too, and the log text below settles the exact step.
    int64_t before = nowMillis();
    ASSERT_TRUE(drain(ctx_));
    EXPECT_EQ(col("refresh_attempts", id), attempts + 1);
    EXPECT_EQ(col("refresh_pending", id), 1);
    int64_t wait = col("refresh_after", id) - before;
    EXPECT_GE(wait, delays[attempts] * 1000);
    EXPECT_LT(wait, delays[attempts] * 1000 + 60'000);
    EXPECT_TRUE(log_->contains("failed on attempt " + std::to_string(attempts + 1) + " \u2014 retrying in " +
                               texts[attempts] + ": fetch orvo://movie/tmdb-603: "));
  }
  auto failed = events("metadata.failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].Detail.find("status 503"), std::string::npos) << failed[0].Detail;
  EXPECT_EQ(text("SELECT title FROM items WHERE id = ?", id), "Scanned Title");

  // Back-off is not due: a drain ends at once.
  standin_.del("/__admin/requests");
  // The last round left refresh_after an hour ahead. The request log was emptied just before, so
  // any request seen now would come from this drain.
  ASSERT_TRUE(drain(ctx_));
  EXPECT_TRUE(requests().empty());
}

TEST_F(RefresherTest, APersonHearsOfEveryFailure) {
  int64_t id = matchedFilm("orvo://movie/tmdb-999999");  // unknown to every provider
  ASSERT_TRUE(store_->RequestRefresh(ctx_, id, 1));
  for (int i = 0; i < 2; ++i) {
    // Without this reset the second drain would find the item still in back-off and there would be
    // only one failure to report.
    exec("UPDATE item_metadata_state SET refresh_after = 0");
    ASSERT_TRUE(drain(ctx_));
  }
  EXPECT_EQ(events("metadata.failed").size(), 2u);
  ASSERT_EQ(done_.size(), 2u);
  EXPECT_EQ(done_[0].item, id);
  EXPECT_EQ(done_[0].title, "Scanned Title (1999)");
  EXPECT_TRUE(done_[0].err.starts_with("fetch orvo://movie/tmdb-999999: ")) << done_[0].err;
  // The failures leave the person's priority in place, so the retry is reported like the first
  // attempt.
  EXPECT_EQ(col("refresh_priority", id), 1);
  EXPECT_EQ(col("refresh_pending", id), 1);
}

TEST_F(RefresherTest, AnswersThatDoNotDecodeLoseNothing) {
  int64_t id = matchedFilm("orvo://movie/tmdb-603");
  post("/__admin/faults",
       R"({"path":"/tmdb/v1/metadata/movie:tmdb-603","body":"{not json","contentType":"application/json"})");
  ASSERT_TRUE(drain(ctx_));
  // An unreadable body counts as a failed attempt like an error status does, and nothing of the
  // item is written.
  EXPECT_EQ(col("refresh_attempts", id), 1);
  EXPECT_EQ(text("SELECT title FROM items WHERE id = ?", id), "Scanned Title");
  EXPECT_FALSE(hasAsset(id, "poster.jpg"));
}

// A provider record with a blank title keeps the title the scan gave.
TEST_F(RefresherTest, BlankProviderTitleKeepsTheScannedOne) {
  // The title is two spaces, not an empty string, so a plain check for emptiness would let it
  // through.
  post("/__admin/entries", R"({"metadata":{"guid":"orvo://movie/tmdb-777","type":"movie","title":"  ","year":2004,
      "summary":"Untitled in the provider."}})");
  int64_t id = matchedFilm("orvo://movie/tmdb-777", "Home Video");
  ASSERT_TRUE(drain(ctx_));
  EXPECT_EQ(text("SELECT title FROM items WHERE id = ?", id), "Home Video");
  EXPECT_EQ(text("SELECT sort_title FROM items WHERE id = ?", id), "Home Video");
  EXPECT_EQ(text("SELECT summary FROM items WHERE id = ?", id), "Untitled in the provider.");
  EXPECT_EQ(col("refresh_pending", id), 0);
}

// Local posters, backdrops and cover art embedded in the file win over the provider's.
TEST_F(RefresherTest, LocalAndEmbeddedArtworkStays) {
  int64_t poster = matchedFilm("orvo://movie/tmdb-603");
  int64_t backdrop = matchedFilm("orvo://movie/tmdb-194");
  int64_t embedded = matchedFilm("orvo://movie/tmdb-27205");
  // Puts a file in the asset folder and records it as a local asset in one committed write. The
  // content is not a JPEG, which lets the checks below tell whether the provider's image overwrote
  // it. A failed ASSERT leaves only this lambda, not the test.
  auto local = [&](int64_t item, const std::string& kind) {
    std::filesystem::create_directories(asset(item, ""));
    std::ofstream(asset(item, kind + ".jpg")) << "local";
    auto tx = store_->BeginWrite(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(store_->UpsertLocalAssetTx(ctx_, *tx, store::LocalAsset{item, kind, "/r/" + kind + ".jpg", 5, 6, {}}));
    ASSERT_TRUE(tx->Commit());
  };
  local(poster, "poster");
  local(backdrop, "backdrop");
  // Marks the film's part as carrying an attached picture without writing any poster file. That is
  // why poster.jpg must be absent afterwards, while the backdrop still comes from the provider.
  exec(
      "INSERT INTO streams(part_id, stream_index, type, attached_pic) SELECT p.id, 9, 'video', 1 FROM parts p"
      " JOIN media m ON m.id = p.media_id WHERE m.item_id = " +
      std::to_string(embedded));
  ASSERT_TRUE(drain(ctx_));
  auto content = [&](int64_t item, const std::string& name) {
    return *base::ReadFileCapped(asset(item, name), 1 << 20);
  };
  EXPECT_EQ(content(poster, "poster.jpg"), "local");
  EXPECT_TRUE(isJPEG(asset(poster, "backdrop.jpg")));
  EXPECT_EQ(content(backdrop, "backdrop.jpg"), "local");
  EXPECT_TRUE(isJPEG(asset(backdrop, "poster.jpg")));
  EXPECT_FALSE(hasAsset(embedded, "poster.jpg"));
  EXPECT_TRUE(isJPEG(asset(embedded, "backdrop.jpg")));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "cache" / "provider-dl"));
}

TEST_F(RefresherTest, AFailedDownloadLeavesTheImageOut) {
  int64_t id = matchedFilm("orvo://movie/tmdb-603");
  post("/__admin/faults", R"({"path":"/__artwork/*","status":404,"times":1})");
  ASSERT_TRUE(drain(ctx_));
  EXPECT_EQ(col("refresh_pending", id), 0);
  // The fault hits only the first artwork request, and the test does not depend on which image
  // that is: exactly one of the two must exist. The missing one does not keep the item pending.
  EXPECT_EQ(hasAsset(id, "poster.jpg") + hasAsset(id, "backdrop.jpg"), 1);
  EXPECT_TRUE(log_->contains("download for item " + std::to_string(id) + " failed"));
}

// Matching switched off dequeues the item and tells the person who asked.
TEST_F(RefresherTest, MatchingOffDequeues) {
  int64_t id = matchedFilm("orvo://movie/tmdb-603");
  ASSERT_TRUE(store_->RequestRefresh(ctx_, id, 1));
  // Matching goes off only after the request is queued, so the drain meets a row that is already
  // pending.
  rebuild(deps(nullptr));
  ASSERT_TRUE(drain(ctx_));
  EXPECT_EQ(col("refresh_pending", id), 0);
  EXPECT_EQ(col("refresh_priority", id), 0);
  ASSERT_EQ(done_.size(), 1u);
  EXPECT_EQ(done_[0].err, "metadata matching is off for this library");
  EXPECT_TRUE(events().empty());
}

// A stop in the middle of a refresh records nothing: the item is claimed again next time.
TEST_F(RefresherTest, StoppingKeepsTheQueueState) {
  int64_t id = matchedFilm("orvo://movie/tmdb-603");
  post("/__admin/faults", R"({"path":"/tmdb/v1/metadata/*","delayMs":3000})");
  // A child context, so cancelling it stops the drain but leaves ctx_ usable for the stopper's
  // sleep and the queries afterwards.
  base::Context ctx = ctx_.WithCancel();
  std::jthread stopper([&] {
    // The stop comes at about 200 ms while the provider's answer is held back for 3000 ms, so it
    // falls inside the refresh.
    ctx_.Sleep(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  auto r = drain(ctx);
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
  EXPECT_EQ(col("refresh_pending", id), 1);
  // Zero attempts and no back-off mean the interrupted refresh did not count as a failure, and the
  // item is due again at once.
  EXPECT_EQ(col("refresh_attempts", id), 0);
  EXPECT_EQ(col("refresh_after", id), 0);
  EXPECT_TRUE(events("metadata.failed").empty());
  EXPECT_TRUE(events("metadata.cancelled").empty());
}

}  // namespace
}  // namespace orvo::scanner
