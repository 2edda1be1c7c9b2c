// The service's queue: bands, duplicates, promotion, batches, cancels, yielding to transcodes,
// and the progress payloads it publishes.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>

#include "eventually.h"
#include "season_fixture.h"

using namespace orvo;
using namespace orvo::analysis;
using namespace orvo::analysis::testing;
using namespace std::chrono_literals;

namespace {

struct QueueTest : SeasonTest {
  std::vector<store::PartRef> parts() {
    auto all = st->PartsNeedingAnalysis(base::Context(), KindCredits, Version, "x", false, 0, 5, 100);
    return all ? *all : std::vector<store::PartRef>{};
  }
  store::PartRef film() {
    for (const auto& p : parts())
      if (!p.Episode) return p;
    return {};
  }
  // The newest "status" payload published so far.
  std::optional<boost::json::object> lastStatus() {
    std::optional<boost::json::object> last;
    while (auto ev = events.Queue().TryPop())
      if (ev->type == "status") last = ev->data->as_object();
    return last;
  }
  // Deps whose jobs yield while encoding holds, asking again every 20 ms.
  Deps yielding(std::atomic<bool>& encoding) {
    Deps d = deps("ffmpeg");
    d.TranscodeActive = [&encoding] { return encoding.load(); };
    d.PollInterval = 20ms;
    return d;
  }
  std::vector<std::string> waitingKeys(const Service& svc) {
    std::vector<std::string> keys;
    for (const auto& j : svc.Snapshot().second) keys.push_back(j.Key + (j.OnAdd ? " on-add" : " backlog"));
    return keys;
  }
};

TEST_F(QueueTest, QueuingPlansOneJobPerPartOrSeasonAndQueuesEachKeyOnce) {
  Service svc(deps(""));  // no worker: everything stays queued
  auto all = parts();
  ASSERT_EQ(all.size(), 4u);
  store::PartRef f = film();
  struct Step {
    const char* name;
    std::vector<std::string> kinds;
    int want;
  };
  for (const auto& s : std::vector<Step>{
           // intro: the season only; the film has none
           {"intro", {"intro"}, 1},
           // credits: the season and the film
           {"credits", {"credits"}, 2},
           {"the same again", {"intro", "credits"}, 0},
           {"chapters of every part", {"chapters"}, 4},
       })
    EXPECT_EQ(svc.Enqueue(all, s.kinds, false), s.want) << s.name;
  auto [running, waiting] = svc.Snapshot();
  EXPECT_FALSE(running);
  ASSERT_EQ(waiting.size(), 7u);
  EXPECT_EQ(waiting[0].Kind, "intro");
  EXPECT_EQ(waiting[0].Title, "Show One S01");
  EXPECT_TRUE(waiting[0].OnAdd);
  EXPECT_EQ(waiting[0].Key.rfind("season:", 0), 0u);

  auto payload = lastStatus();
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->at("kind"), "analysis.progress");
  EXPECT_EQ(payload->at("queued"), 7);
  EXPECT_FALSE(payload->contains("idle"));
  EXPECT_TRUE(svc.Progress());

  // Cancelling drops all seven and still reports progress: the idle payload.
  EXPECT_EQ(svc.CancelAll(), 7);
  payload = lastStatus();
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->at("idle"), true);
  EXPECT_FALSE(svc.Progress());
  EXPECT_EQ(svc.CancelAll(), 0);
  EXPECT_TRUE(lastStatus()) << "a cancel of nothing still publishes progress";
  EXPECT_EQ(svc.Enqueue({f}, {"previews"}, false), 1) << "a key can be queued again once dropped";
}

TEST_F(QueueTest, BatchesArePromotedFinishOnceAndEndWithTheirContext) {
  Service svc(deps(""));
  store::PartRef f = film();
  base::Context batchCtx = base::Context().WithCancel();
  std::atomic<bool> returned{false};
  base::Partial<Summary> result;
  std::jthread backlog([&] {
    result = svc.RunBacklog(batchCtx, KindChapters, 10);
    returned = true;
  });
  ASSERT_TRUE(orvo::testing::Eventually([&] { return svc.Snapshot().second.size() == 4; }));

  // A batch whose jobs all wait already finishes at once with zero sums.
  auto dup = svc.RunBacklog(base::Context(), KindChapters, 10);
  ASSERT_FALSE(dup.err) << dup.err->Message();
  EXPECT_EQ(dup.value.Done + dup.value.Failed + dup.value.Skipped, 0);
  EXPECT_EQ(dup.value.Remaining, 4);

  // New media promotes the waiting backlog job to the end of the on-add band.
  svc.Enqueue({parts()[0]}, {"previews"}, false);
  EXPECT_EQ(svc.Enqueue({f}, {"chapters"}, true), 0);
  auto keys = waitingKeys(svc);
  ASSERT_EQ(keys.size(), 5u);
  EXPECT_EQ(keys[1], "part:" + std::to_string(f.PartID) + ":chapters on-add");
  EXPECT_EQ(keys[2].substr(keys[2].size() - 7), "backlog");

  // Ending the batch's context removes its backlog jobs; the promoted one stays.
  batchCtx.Cancel();
  backlog.join();
  ASSERT_TRUE(result.err);
  EXPECT_TRUE(result.err->Is(base::ErrCanceled));
  EXPECT_EQ(result.value.Done + result.value.Failed + result.value.Skipped + result.value.Remaining, 0)
      << "nothing ran";
  keys = waitingKeys(svc);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1], "part:" + std::to_string(f.PartID) + ":chapters on-add");
}

// A batch whose context ends after some of its jobs ran reports what they did, with nothing
// counted as remaining.
TEST_F(QueueTest, ABacklogCutShortReturnsTheSumsSoFar) {
  std::atomic<int> asked{0};
  Deps d = deps("ffmpeg");
  // The first job runs; the next one yields to a transcode that never ends.
  d.TranscodeActive = [&] { return ++asked > 1; };
  d.PollInterval = 20ms;
  Service svc(std::move(d));
  Worker w(svc);
  base::Context batchCtx = base::Context().WithCancel();
  base::Partial<Summary> result;
  std::jthread backlog([&] { result = svc.RunBacklog(batchCtx, KindChapters, 10); });
  ASSERT_TRUE(orvo::testing::Eventually([&] {
    auto p = svc.Progress();
    return p && p->contains("state") && p->at("state") == "waiting";
  }));
  batchCtx.Cancel();
  backlog.join();
  ASSERT_TRUE(result.err);
  EXPECT_TRUE(result.err->Is(base::ErrCanceled));
  EXPECT_EQ(result.value.Done + result.value.Failed + result.value.Skipped, 1) << "the job that ran counts";
  EXPECT_EQ(result.value.Remaining, 0);
}

TEST_F(QueueTest, AJobWaitsWhileATranscodeEncodesAndCanBeCancelledThere) {
  std::atomic<bool> encoding{true};
  Service svc(yielding(encoding));
  Worker w(svc);
  store::PartRef f = film();
  ASSERT_EQ(svc.Enqueue({f}, {"chapters", "previews"}, true), 2);

  // The first job is taken and yields: state "waiting" with its part.
  ASSERT_TRUE(orvo::testing::Eventually([&] {
    auto p = svc.Progress();
    return p && p->contains("state") && p->at("state") == "waiting";
  }));
  auto p = *svc.Progress();
  EXPECT_EQ(p.at("jobKind"), "chapters");
  EXPECT_EQ(p.at("partId"), f.PartID);
  EXPECT_EQ(p.at("itemId"), f.ItemID);
  EXPECT_EQ(p.at("onAdd"), true);
  EXPECT_EQ(p.at("queued"), 1);
  EXPECT_TRUE(p.contains("startedAt"));
  // The state is published before the line is logged.
  EXPECT_TRUE(orvo::testing::Eventually([&] {
    return cap.first->contains("Analysis: waiting for playback to finish before chapters of 'Film (2000)'");
  }));

  // Cancelling drops the waiting one and aborts the yielding one without running it.
  EXPECT_EQ(svc.CancelAll(), 2);
  ASSERT_TRUE(orvo::testing::Eventually([&] { return !svc.Snapshot().first; }));
  auto ledger = st->PartAnalysis(base::Context(), f.PartID, KindChapters);
  ASSERT_TRUE(ledger);
  EXPECT_FALSE(*ledger) << "a cancelled job records nothing";
  EXPECT_FALSE(cap.first->contains("Analysis: starting chapters")) << "it never ran";

  // Once the transcode stops, the next job runs.
  encoding = false;
  ASSERT_EQ(svc.Enqueue({f}, {"chapters"}, true), 1);
  ASSERT_TRUE(orvo::testing::Eventually([&] {
    auto row = st->PartAnalysis(base::Context(), f.PartID, KindChapters);
    return row && *row && (*row)->Status == "ok";
  }));
  EXPECT_EQ((*st->PartAnalysis(base::Context(), f.PartID, KindChapters))->Detail, "2 stills");
}

// A library on its way out loses its waiting jobs and its running one before its rows go, without
// the owner's cancel line; the other library's jobs stay queued and nothing is recorded or
// announced for the removed parts.
TEST_F(QueueTest, ALibrarysJobsEndQuietlyBeforeItIsDeleted) {
  std::atomic<bool> encoding{true};
  Service svc(yielding(encoding));
  Worker w(svc);
  store::PartRef f = film();
  std::vector<store::PartRef> episodes;
  for (const auto& p : parts())
    if (p.Episode) episodes.push_back(p);
  ASSERT_EQ(svc.Enqueue({f}, {"chapters", "previews"}, true), 2);
  ASSERT_EQ(svc.Enqueue(episodes, {"chapters"}, false), 3);
  ASSERT_TRUE(orvo::testing::Eventually([&] {
    auto running = svc.Snapshot().first;
    return running && running->PartID == f.PartID;
  }));

  EXPECT_EQ(svc.CancelLibrary(base::Context(), f.LibraryID + 1000, 10s), 0) << "no job of that library";
  EXPECT_EQ(svc.CancelLibrary(base::Context(), f.LibraryID, 10s), 2);
  auto [running, waiting] = svc.Snapshot();
  EXPECT_FALSE(running && running->PartID == f.PartID) << "the running job has ended when the call returns";
  EXPECT_EQ(waiting.size() + (running ? 1 : 0), 3u);
  for (const auto& j : waiting) EXPECT_NE(j.PartID, f.PartID) << j.Key;
  ASSERT_TRUE(st->DeleteLibrary(base::Context(), f.LibraryID));
  // The aborted job has ended, so nothing of the removed library can run any more.
  EXPECT_FALSE(cap.first->contains("Analysis: cancel")) << "no cancel of the owner's";
  EXPECT_FALSE(cap.first->contains("Analysis: recording")) << "nothing was written for the removed rows";
  while (auto ev = events.Queue().TryPop()) {
    if (ev->type != "item.analysis.changed" && ev->type != "activity") continue;
    const auto& data = ev->data->as_object();
    EXPECT_NE(data.contains("partId") ? data.at("partId").as_int64() : 0, f.PartID) << ev->type;
    EXPECT_NE(data.contains("itemId") ? data.at("itemId").as_int64() : 0, f.ItemID) << ev->type;
  }
}

TEST_F(QueueTest, PreviewRunsFallBackToSoftwareAndAFailedRunKeepsThePublishedSheets) {
  store::PartRef f = film();
  auto detail = [&] {
    auto row = st->PartAnalysis(base::Context(), f.PartID, KindPreviews);
    return row && *row ? (*row)->Status + ": " + (*row)->Detail : std::string();
  };
  {
    Deps d = deps("ffmpeg");
    d.HWDecodeArgs = [](const base::Context&, std::string_view, std::string_view, int) {
      return HWDecode{{"-init_hw_device", "nosuchkind=gpu"}, {}, "Fake GPU", true};
    };
    Service svc(std::move(d));
    Worker w(svc);
    ASSERT_EQ(svc.Enqueue({f}, {"previews"}, true), 1);
    ASSERT_TRUE(orvo::testing::Eventually([&] { return !detail().empty(); })) << detail();
    EXPECT_EQ(detail(), "ok: 11 thumbnails in 1 sheets (hardware decode failed; software fallback)");
    EXPECT_EQ(cap.first->starting("Analysis: hardware decode on Fake GPU failed for h264 — falling back").size(), 1u);
  }
  std::string sheet = data + "/assets/previews/" + std::to_string(f.PartID) + "/tile-0.jpg";
  ASSERT_TRUE(fs::exists(sheet));

  // A run that fails leaves what players are served; so does one refused for disk space. The
  // failure names the film by its path, though ffmpeg read it through a descriptor.
  std::string broken = tmp.file("ffmpeg-broken");
  std::ofstream(broken) << "#!/bin/sh\nprev=\nfor a in \"$@\"; do [ \"$prev\" = -i ] && in=$a; prev=$a; done\n"
                           "echo \"$in: decoder exploded\" >&2\nexit 1\n";
  const std::string film = fs::canonical(Media::Shared().films + "/Film (2000)/Film (2000).mkv").string();
  fs::permissions(broken, fs::perms::owner_all);
  for (bool lowDisk : {false, true}) {
    Deps d = deps(broken);
    if (lowDisk) d.DiskFree = [](const std::string&) { return std::optional<uint64_t>(1 << 20); };
    Service svc(std::move(d));
    Worker w(svc);
    ASSERT_EQ(svc.Enqueue({f}, {"previews"}, true), 1);
    ASSERT_TRUE(orvo::testing::Eventually([&] { return detail().starts_with("failed"); })) << detail();
    if (lowDisk) {
      EXPECT_EQ(detail(), "failed: low disk space");
    } else {
      EXPECT_NE(detail().find(film + ": decoder exploded"), std::string::npos) << detail();
      EXPECT_EQ(detail().find("/proc/self/fd/"), std::string::npos) << detail();
      for (const auto& r : cap.first->records())
        EXPECT_EQ(r.message.find("/proc/self/fd/"), std::string::npos) << r.message;
    }
    EXPECT_TRUE(fs::exists(sheet));
    EXPECT_FALSE(fs::exists(data + "/assets/previews/" + std::to_string(f.PartID) + ".tmp"));
    ASSERT_TRUE(st->SetPartAnalysis(base::Context(), f.PartID, KindPreviews, Version, "", "ok", "reset"));
  }
}

// A part whose file became a link into the data directory (here to a copy of the film kept
// there) is never handed to ffmpeg: its job is skipped as a gone part's, with one WARN line.
TEST_F(QueueTest, APartLinkedIntoTheDataDirectoryIsNeverHandedToFfmpeg) {
  store::PartRef f = film();
  fs::create_directories(data + "/cache");
  const std::string copy = data + "/cache/copy.mkv";
  fs::copy_file(Media::Shared().films + "/Film (2000)/Film (2000).mkv", copy);
  const std::string link = tmp.file("Film (2000).mkv");
  fs::create_symlink(copy, link);
  ASSERT_TRUE(dbs->catalogue->Exec(base::Context(), "UPDATE parts SET path = ? WHERE id = ?", link, f.PartID));
  Deps d = deps("ffmpeg");
  const base::KeptFiles kept(data);
  d.Kept = &kept;
  Service svc(std::move(d));
  Worker w(svc);
  ASSERT_EQ(svc.Enqueue({f}, {"previews"}, true), 1);
  auto finished = [&] { return cap.first->starting("Analysis: finished ").size(); };
  ASSERT_TRUE(orvo::testing::Eventually([&] { return finished() >= 1; })) << finished();
  for (const auto& r : cap.first->starting("Analysis: finished ")) {
    EXPECT_NE(r.message.find("0 done, 0 failed, 1 skipped"), std::string::npos) << r.message;
  }
  auto refused = cap.first->starting("Analysis: part " + std::to_string(f.PartID) + " refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, base::level::Warn);
  for (const auto& r : cap.first->starting("Jobs: running ")) {
    EXPECT_EQ(r.message.find("copy.mkv"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find(link), std::string::npos) << r.message;
  }
  EXPECT_FALSE(fs::exists(data + "/assets/previews/" + std::to_string(f.PartID)));
}

// A part whose file is missing when its job runs is never handed to a tool by its name: each
// kind's job fails, and its ledger row says why and counts the attempt, so the part is retried as
// other failures are.
TEST_F(QueueTest, APartWhoseFileIsMissingFailsItsJobsWithoutATool) {
  store::PartRef f = film();
  const std::string gone = tmp.file("Gone (2000).mkv");
  ASSERT_TRUE(dbs->catalogue->Exec(base::Context(), "UPDATE parts SET path = ? WHERE id = ?", gone, f.PartID));
  Service svc(deps("ffmpeg"));
  Worker w(svc);
  ASSERT_EQ(svc.Enqueue({f}, {"chapters", "credits", "previews"}, true), 3);
  auto finished = [&] { return cap.first->starting("Analysis: finished ").size(); };
  ASSERT_TRUE(orvo::testing::Eventually([&] { return finished() >= 3; })) << finished();
  for (const auto& r : cap.first->starting("Analysis: finished "))
    EXPECT_NE(r.message.find("0 done, 1 failed, 0 skipped"), std::string::npos) << r.message;
  for (std::string_view kind : {KindChapters, KindCredits, KindPreviews}) {
    SCOPED_TRACE(kind);
    auto row = st->PartAnalysis(base::Context(), f.PartID, kind);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->Status, "failed");
    EXPECT_EQ((*row)->Detail, "open " + gone + ": No such file or directory");
    EXPECT_EQ((*row)->Attempts, 1);
  }
  for (const auto& r : cap.first->starting("Jobs: running ")) {
    EXPECT_EQ(r.message.find(gone), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("/proc/self/fd/"), std::string::npos) << r.message;
  }
}

TEST_F(QueueTest, EveryQueuingReportsProgressAtOnce) {
  int64_t now = 1'000'000;
  Deps d = deps("");
  d.Now = [&] { return now; };
  Service svc(std::move(d));
  store::PartRef f = film();
  svc.Enqueue({f}, {"chapters"}, false);
  ASSERT_TRUE(lastStatus());
  // Queuing forces its report, even within 250 ms of the last one.
  svc.Enqueue({f}, {"previews"}, false);
  auto p = lastStatus();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->at("queued"), 2);
  // A duplicate queues nothing and still reports, forced.
  svc.Enqueue({f}, {"previews"}, false);
  EXPECT_TRUE(lastStatus());
}

TEST_F(QueueTest, RecordCutsLongDetailsAndPublishesFailures) {
  Service svc(deps(""));
  store::PartRef f = film();
  svc.Record(KindChapters, "w=480;off=2000", "failed", f, std::string(301, 'x'));
  auto row = st->PartAnalysis(base::Context(), f.PartID, KindChapters);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Detail, std::string(300, 'x') + "…");
  EXPECT_EQ((*row)->Attempts, 1);
  std::optional<boost::json::object> failed;
  while (auto ev = events.Queue().TryPop())
    if (ev->type == "activity") failed = ev->data->as_object();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->at("kind"), "analysis.failed");
  EXPECT_EQ(failed->at("jobKind"), "chapters");
  EXPECT_EQ(failed->at("itemId"), f.ItemID);
  EXPECT_EQ(failed->at("libraryId"), f.LibraryID);
  EXPECT_EQ(failed->at("title"), "Film (2000)");
}

}  // namespace
