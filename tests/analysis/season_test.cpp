// The analysis service end to end on generated media, analysed with the real tools.
#include <gtest/gtest.h>

#include "analyze/part_assets.h"
#include "base/files.h"
#include "eventually.h"
#include "season_fixture.h"

using namespace orvo;
using namespace orvo::analysis;
using namespace orvo::analysis::testing;

namespace {

TEST_F(SeasonTest, BacklogBatchesGiveIntrosCreditsStillsAndSheetsWithFfmpegsChromaprint) {
  Service svc(deps("ffmpeg"));
  // Declared after the service so that it is destroyed first: the thread is joined before the
  // service it runs goes away.
  Worker w(svc);
  base::Context ctx;
  auto intro = svc.RunBacklog(ctx, KindIntro, 50);
  ASSERT_FALSE(intro.err) << intro.err->Message();
  EXPECT_EQ(svc.Backend(), analyze::FPBackend::FfmpegChromaprint);
  // Counts parts, not jobs: the season's three episodes are done, and the film has no intro to
  // look for.
  EXPECT_EQ(intro.value.Done, 3);
  EXPECT_EQ(intro.value.Remaining, 0);
  // Only Remaining is compared for these kinds, because their outcomes differ by part: the
  // episodes' chapters, for one, end as skipped.
  for (auto kind : {KindCredits, KindChapters, KindPreviews}) {
    auto s = svc.RunBacklog(ctx, kind, 50);
    ASSERT_FALSE(s.err) << s.err->Message();
    EXPECT_EQ(s.value.Remaining, 0) << kind;
  }

  for (int n = 1; n <= 3; ++n) {
    int64_t part = partOf("S01E0" + std::to_string(n) + ".mkv");
    auto in = marker(part, "intro");
    ASSERT_TRUE(in) << "episode " << n;
    EXPECT_EQ(in->Source, "chromaprint");
    // The shared tune opens each episode, so its marker starts exactly at 0. Its end is only
    // bounded, as real fingerprints don't give it to the millisecond.
    EXPECT_EQ(in->StartMs, 0);
    EXPECT_GT(in->EndMs, 15000);
    EXPECT_LT(in->EndMs, 25000);
    auto credits = marker(part, "credits");
    ASSERT_TRUE(credits) << "episode " << n;
    EXPECT_EQ(credits->Source, "blackframe");
    EXPECT_TRUE(credits->Final);
    EXPECT_NEAR(double(credits->StartMs), 80000, 1500);
    EXPECT_NEAR(double(credits->EndMs), episodeMs, 200);  // the part's duration
    auto ledger = st->PartAnalysis(ctx, part, KindIntro);
    // Two checks in one: the query must succeed, and it must have found a row.
    ASSERT_TRUE(ledger && *ledger);
    EXPECT_EQ((*ledger)->Status, "ok");
    EXPECT_EQ((*ledger)->ParamsHash, "backend=ffmpeg-chromaprint");
    // Episodes have no chapters: recorded, not failed.
    auto chapters = st->PartAnalysis(ctx, part, KindChapters);
    ASSERT_TRUE(chapters && *chapters);
    EXPECT_EQ((*chapters)->Status, "skipped");
  }

  int64_t film = partOf("Film (2000).mkv");
  EXPECT_FALSE(marker(film, "intro"));
  auto credits = marker(film, "credits");
  ASSERT_TRUE(credits);
  EXPECT_EQ(credits->Source, "blackframe");
  EXPECT_FALSE(fs::exists(analyze::FingerprintPath(data + "/cache", film, "credits"))) << "a film never fingerprints";
  EXPECT_TRUE(fs::exists(analyze::ChaptersDir(data + "/assets", film) + "/0.jpg"));
  EXPECT_TRUE(fs::exists(analyze::ChaptersDir(data + "/assets", film) + "/1.jpg"));
  // A sheet holds 10 by 10 thumbnails, so the 11 expected below fit in this first one.
  EXPECT_TRUE(fs::exists(analyze::PreviewsDir(data + "/assets", film) + "/tile-0.jpg"));
  auto previews = st->PreviewsForPart(ctx, film);
  ASSERT_TRUE(previews && *previews);
  EXPECT_EQ((*previews)->Count, 11);  // a little over 100 s at one every 10 s
  EXPECT_EQ((*previews)->Width, 320);
  EXPECT_EQ((*previews)->Height, 180);

  // Reading the types empties the queue, so they are collected once and searched twice.
  auto types = eventTypes();
  EXPECT_NE(std::find(types.begin(), types.end(), "item.analysis.changed"), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "activity"), types.end());
  // Polled because the batch can return slightly before the worker has put its last job away.
  EXPECT_TRUE(orvo::testing::Eventually([&] { return !svc.Progress(); })) << "idle after the batches";
}

TEST_F(SeasonTest, NewMediaWithFpcalcWhenFfmpegHasNoChromaprint) {
  // An ffmpeg whose muxer list lacks chromaprint.
  std::string ffmpeg = tmp.file("ffmpeg-plain");
  // Only a call with -muxers as its second argument is filtered; other calls go to the real ffmpeg
  // unchanged. The stream is a temporary, closed at the end of this statement, so the script is
  // complete before anything runs it.
  std::ofstream(ffmpeg) << "#!/bin/sh\nif [ \"$2\" = -muxers ]; then ffmpeg \"$@\" | grep -v chromaprint; exit 0; fi\n"
                           "exec ffmpeg \"$@\"\n";
  fs::permissions(ffmpeg, fs::perms::owner_all);
  // Set before the service exists, and different on purpose: intros may run for new media, credits
  // may not.
  prefs.set("generateIntroMarkers", "scheduledAndOnAdd");
  prefs.set("generateCreditsMarkers", "scheduled");
  Service svc(deps(ffmpeg));
  Worker w(svc);
  // Every part, as a scan of both libraries reports them.
  auto all = st->PartsNeedingAnalysis(base::Context(), KindCredits, Version, "x", false, 0, 5, 100);
  ASSERT_TRUE(all);
  // Three episodes and the film. If the scan had missed one, the job count below would say little.
  ASSERT_EQ(all->size(), 4u);
  // Intro runs on new media, one job for the season; credits only on schedule.
  EXPECT_EQ(svc.OnMediaAdded(base::Context(), *all), 1);
  ASSERT_TRUE(orvo::testing::Eventually([&] {
    auto [running, waiting] = svc.Snapshot();
    // An idle queue alone doesn't show that the work succeeded, so the wait also asks for the last
    // episode's marker.
    return !running && waiting.empty() && marker(partOf("S01E03.mkv"), "intro");
  }));
  EXPECT_EQ(svc.Backend(), analyze::FPBackend::Fpcalc);
  for (int n = 1; n <= 3; ++n) {
    int64_t part = partOf("S01E0" + std::to_string(n) + ".mkv");
    auto in = marker(part, "intro");
    ASSERT_TRUE(in) << n;
    EXPECT_EQ(in->StartMs, 0);
    EXPECT_GT(in->EndMs, 15000);
    auto cached = base::ReadFile(analyze::FingerprintPath(data + "/cache", part, "intro"));
    ASSERT_TRUE(cached);
    // The magic followed by the byte for fpcalc, so the cached file must come from the fallback
    // backend. The length is given to compare exactly these five bytes.
    EXPECT_EQ(cached->substr(0, 5), std::string("OFP1\x02", 5));
  }
  // The credits setting is "scheduled" only, so adding media must leave no such marker.
  EXPECT_FALSE(marker(partOf("S01E01.mkv"), "credits"));
  EXPECT_TRUE(cap.first->contains("Analysis: ready — fingerprints via fpcalc"));
}

}  // namespace
