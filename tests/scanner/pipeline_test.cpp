// The whole scan pipeline on generated clips: first scans, rescans after renames, moves,
// replacements and removals, partial and cancelled scans, shows, and unreachable locations.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "analyze/part_assets.h"
#include "base/library_file.h"
#include "fake_disks.h"
#include "httplog/transport.h"
#include "pipeline_fixture.h"
#include "provider/matcher.h"
#include "scanner/hashes.h"
#include "scanner/metadata.h"
#include "scanner/probe_stage.h"
#include "standin_server.h"
#include "store/guid_apply.h"
#include "store/item_rows.h"
#include "store/user_state.h"

namespace orvo::scanner {
namespace {

namespace fs = std::filesystem;

constexpr const char* itemsDump =
    "SELECT id, parent_id, idx, title, guid, updated_at, deleted_at FROM items ORDER BY id";
constexpr const char* partsDump =
    "SELECT id, media_id, path, size_bytes, mtime_ns, content_hash, moviehash, probe_version, duration_ms FROM parts "
    "ORDER BY id";
constexpr const char* streamsDump = "SELECT id, part_id, stream_index, type, codec, path FROM streams ORDER BY id";
// Live films and episodes that nothing could play.
constexpr const char* liveWithoutMedia =
    "SELECT COUNT(*) FROM items i WHERE i.deleted_at IS NULL AND i.metadata_type IN ('movie', 'episode')"
    " AND NOT EXISTS (SELECT 1 FROM media m WHERE m.item_id = i.id)";

// Leaves a preview sheet of the part on disk, as an analysis job would.
std::string fakePreview(const std::string& assets, int64_t partID) {
  std::string dir = analyze::PreviewsDir(assets, partID);
  fs::create_directories(dir);
  std::ofstream(dir + "/tile-0.jpg") << "x";
  return dir;
}

TEST_F(PipelineTest, FirstScanFillsTheCatalogueAndAnUnchangedRescanWritesNothing) {
  clip("Alpha (1999)/Alpha.mkv", 1);
  clip("Beta (2005)/Beta.mp4", 2);
  clip("Gamma.2010.1080p.mkv", 3);
  std::ofstream(root_ + "/Alpha (1999)/Alpha.en.srt") << "1\n00:00:00,000 --> 00:00:01,000\nHi\n";
  store::Library lib = library("movie");

  Stats st = scan(lib);
  EXPECT_EQ(st.FilesSeen, 3);
  EXPECT_EQ(st.FilesProbed, 3);
  EXPECT_EQ(st.ItemsAdded, 3);
  EXPECT_EQ(st.ItemsRemove, 0);
  EXPECT_EQ(st.ChangedParts.size(), 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE metadata_type = 'movie' AND deleted_at IS NULL"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE video_codec = 'h264' AND duration_ms > 0"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM parts WHERE probe_version = 3"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM streams WHERE is_external = 0 AND type = 'audio'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM streams WHERE is_external = 1 AND language = 'en'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapters"), 6);
  EXPECT_EQ(dump("SELECT title, year FROM items ORDER BY title"), "Alpha|1999|\nBeta|2005|\nGamma|2010|\n");
  EXPECT_EQ(eventKinds("item.added").size(), 3u);
  EXPECT_EQ(eventKinds("scan.analyzed").size(), 3u);
  // Films created by this scan get a frame-grab poster (Beta's from its cover picture).
  for (const char* rel : {"Alpha (1999)/Alpha.mkv", "Beta (2005)/Beta.mp4"}) {
    std::string poster = s_->deps.AssetsDir + "/items/" + std::to_string(itemOfPart(partAt(rel))) + "/poster.jpg";
    EXPECT_GT(fs::file_size(poster), 0u) << poster;
  }
  EXPECT_EQ(
      dump("SELECT library_id, files_seen, files_probed, items_added, status, error FROM scan_runs", dbs_.stats.get()),
      std::to_string(lib.ID) + "|3|3|3|done|NULL|\n");

  std::string before = dump(itemsDump) + dump(partsDump) + dump(streamsDump);
  st = scan(lib);
  EXPECT_EQ(st.FilesSeen, 3);
  EXPECT_EQ(st.FilesProbed, 0);
  EXPECT_EQ(st.ItemsAdded + st.ItemsUpdate + st.ItemsRemove, 0);
  EXPECT_TRUE(st.ChangedParts.empty());
  EXPECT_TRUE(eventKinds("scan.analyzed").empty());
  EXPECT_EQ(eventKinds("scan.item").size(), 3u);
  EXPECT_EQ(dump(itemsDump) + dump(partsDump) + dump(streamsDump), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_runs WHERE status = 'done'", dbs_.stats.get()), 2);
}

TEST_F(PipelineTest, UnchangedPartsAreRepairedInPlace) {
  clip("Gamma.2010.mkv", 3);
  store::Library lib = library("movie");
  scan(lib);
  int64_t part = partAt("Gamma.2010.mkv");
  std::string hash = dump("SELECT moviehash FROM parts");
  ASSERT_TRUE(dbs_.catalogue->Exec(ctx_, "UPDATE parts SET moviehash = NULL"));
  std::ofstream(root_ + "/Gamma.2010.en.forced.srt") << "1\n00:00:00,000 --> 00:00:01,000\nHi\n";

  Stats st = scan(lib);
  EXPECT_EQ(st.FilesProbed, 0);
  EXPECT_EQ(st.ItemsUpdate, 1);
  EXPECT_EQ(partAt("Gamma.2010.mkv"), part);
  EXPECT_EQ(dump("SELECT moviehash FROM parts"), hash);
  EXPECT_EQ(dump("SELECT stream_index, language, is_forced FROM streams WHERE is_external = 1"), "1000|en|1|\n");
  EXPECT_NE(logs().find("subtitle set changed (1 sidecars), moviehash backfilled"), std::string::npos);

  fs::remove(root_ + "/Gamma.2010.en.forced.srt");
  st = scan(lib);
  EXPECT_EQ(st.ItemsUpdate, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM streams WHERE is_external = 1"), 0);
}

TEST_F(PipelineTest, RenamedAndMovedFilesKeepTheirPartsItemsAndUserState) {
  clip("Alpha (1999)/Alpha.mkv", 1);
  clip("Beta (2005)/Beta.mkv", 2);
  store::Library lib = library("movie");
  scan(lib);
  int64_t alphaPart = partAt("Alpha (1999)/Alpha.mkv"), betaPart = partAt("Beta (2005)/Beta.mkv");
  int64_t alpha = itemOfPart(alphaPart), beta = itemOfPart(betaPart);
  ASSERT_TRUE(store_->SetWatched(ctx_, "user-1", alpha, true));

  fs::rename(root_ + "/Alpha (1999)/Alpha.mkv", root_ + "/Alpha (1999)/Alpha Directors Cut.mkv");
  fs::create_directories(root_ + "/Moved");
  fs::rename(root_ + "/Beta (2005)/Beta.mkv", root_ + "/Moved/Beta (2005).mkv");
  Stats st = scan(lib);
  EXPECT_EQ(st.FilesProbed, 2);
  EXPECT_EQ(st.ItemsAdded, 0);
  EXPECT_EQ(st.ItemsUpdate, 2);
  EXPECT_EQ(st.ItemsRemove, 0);
  EXPECT_TRUE(st.ChangedParts.empty());  // kept parts are not new to analysis
  EXPECT_EQ(partAt("Alpha (1999)/Alpha Directors Cut.mkv"), alphaPart);
  EXPECT_EQ(partAt("Moved/Beta (2005).mkv"), betaPart);
  EXPECT_EQ(itemOfPart(alphaPart), alpha);
  EXPECT_EQ(itemOfPart(betaPart), beta);
  EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE deleted_at IS NULL"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM parts"), 2);
  EXPECT_TRUE(store_->UserState(ctx_, "user-1", alpha).Watched);
  EXPECT_EQ(eventKinds("scan.item").size(), 2u);
  EXPECT_TRUE(eventKinds("item.added").empty());
}

// A rename is the same file: the moved part keeps the file it was probed as, so a link of the
// film's size and time swapped in under the new name right after the scan read it (here by an
// ffprobe that swaps it as the probe runs, if the scan probes the part) is another file, never
// opened as the part; the next scan records the link, and the probe never finds it media.
TEST_F(PipelineTest, ARenamedFilmKeepsTheFileItWasProbedAs) {
  clip("Alpha (1999)/Alpha.mkv", 1);
  store::Library lib = library("movie");
  scan(lib);
  const int64_t part = partAt("Alpha (1999)/Alpha.mkv");
  const std::string renamed = root_ + "/Alpha (1999)/Alpha Remastered.mkv";
  fs::rename(root_ + "/Alpha (1999)/Alpha.mkv", renamed);
  struct stat film {};
  ASSERT_EQ(::stat(renamed.c_str(), &film), 0);
  const std::string secret = dir_.file("secret");
  std::ofstream(secret, std::ios::binary) << std::string(std::size_t(film.st_size), '#');
  struct timespec times[2] = {{0, UTIME_OMIT}, film.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, secret.c_str(), times, 0), 0);
  const std::string swap =
      "mv -f '" + renamed + "' '" + dir_.file("kept.mkv") + "' && ln -s '" + secret + "' '" + renamed + "'";
  const std::string prober = dir_.file("ffprobe");
  std::ofstream(prober) << "#!/bin/sh\n[ -e '" << dir_.file("swapped") << "' ] || { touch '" << dir_.file("swapped")
                        << "'; " << swap << "; }\nexec ffprobe \"$@\"\n";
  fs::permissions(prober, fs::perms::owner_all);
  Deps d = deps();
  d.FfprobePath = prober;
  rebuild(std::move(d));

  Stats st = scan(lib);
  EXPECT_EQ(st.ItemsUpdate, 1);
  EXPECT_EQ(partAt("Alpha (1999)/Alpha Remastered.mkv"), part);
  EXPECT_EQ(dump("SELECT dev, ino, probe_version FROM parts"), fmt::format("{}|{}|3|\n", film.st_dev, film.st_ino));
  if (!fs::exists(dir_.file("swapped"))) {
    ASSERT_EQ(std::system(swap.c_str()), 0);
  }

  auto opened = [&] {
    auto row = store_->PartForPlayback(ctx_, part, std::nullopt);
    EXPECT_TRUE(row && *row);
    const store::PartRow& p = **row;
    const base::KeptFiles none("");
    return base::LibraryFile::Open(
        p.Path, base::FileRule::Media(none, lib.Locations, base::FileStamp{p.SizeBytes, p.MtimeNs, p.Dev, p.Ino}));
  };
  auto swapped = opened();
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(swapped.error().Is(base::ErrLibraryFileChanged)) << swapped.error().Message();

  scan(lib);
  EXPECT_EQ(partAt("Alpha (1999)/Alpha Remastered.mkv"), part);
  EXPECT_EQ(count("SELECT probe_version FROM parts"), 0);
  EXPECT_NE(logs().find("Scanner: analysis of '" + renamed + "' failed"), std::string::npos);
}

// A part whose file is not recorded (recorded before the scan knew which file it read) is never
// taken as unchanged by its size and time: the next scan identifies it afresh.
TEST_F(PipelineTest, APartWithoutItsFileRecordedIsIdentifiedAfresh) {
  clip("Alpha.mkv", 1);
  clip("Beta.mkv", 2);
  store::Library lib = library("movie");
  scan(lib);
  ASSERT_TRUE(dbs_.catalogue->Exec(ctx_, "UPDATE parts SET dev = NULL, ino = NULL, real_dir = NULL"));
  Stats st = scan(lib);
  EXPECT_EQ(st.FilesProbed, 2);
  EXPECT_EQ(st.ItemsUpdate, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM parts WHERE ino IS NULL OR real_dir IS NULL OR probe_version <> 3"), 0);
  EXPECT_EQ(scan(lib).FilesProbed, 0);
}

TEST_F(PipelineTest, FileMovedOverAnotherKnownFileReplacesIt) {
  clip("Alpha.mkv", 1);
  clip("Alpha.new.mkv", 2);
  store::Library lib = library("movie");
  scan(lib);
  int64_t oldItem = itemOfPart(partAt("Alpha.mkv")), newPart = partAt("Alpha.new.mkv");
  fs::rename(root_ + "/Alpha.new.mkv", root_ + "/Alpha.mkv");
  Stats st = scan(lib);
  EXPECT_EQ(partAt("Alpha.mkv"), newPart);
  EXPECT_EQ(count("SELECT COUNT(*) FROM parts"), 1);
  EXPECT_EQ(st.ItemsUpdate, 1);
  // The replaced file's item, left without media, goes to the trash with the same scan.
  EXPECT_EQ(st.ItemsRemove, 1);
  EXPECT_TRUE(inTrash(oldItem));
  EXPECT_EQ(count(liveWithoutMedia), 0);
}

// Content replaced at the same path (a re-encode) is still the same item: its part keeps its id,
// drops the old content's files and is probed afresh.
TEST_F(PipelineTest, ReplacedContentKeepsItsItemAndDropsTheOldPartsFiles) {
  clip("Alpha.mkv", 1);
  store::Library lib = library("movie");
  scan(lib);
  int64_t oldPart = partAt("Alpha.mkv"), oldItem = itemOfPart(oldPart);
  std::string preview = fakePreview(s_->deps.AssetsDir, oldPart);

  clip("Alpha.mkv", 9);
  setModTime("Alpha.mkv", 1700000000);  // unlike the first scan's, which was now
  Stats st = scan(lib);
  EXPECT_EQ(partAt("Alpha.mkv"), oldPart);
  EXPECT_EQ(itemOfPart(oldPart), oldItem);
  EXPECT_EQ(st.ItemsAdded, 0);
  EXPECT_EQ(st.ItemsUpdate, 1);
  EXPECT_TRUE(eventKinds("item.added").empty());
  EXPECT_EQ(st.ChangedParts.size(), 1u);
  EXPECT_FALSE(fs::exists(preview));
  EXPECT_EQ(count("SELECT probe_version FROM parts WHERE id = " + std::to_string(oldPart)), 3);
  EXPECT_EQ(st.ItemsRemove, 0);
  EXPECT_FALSE(inTrash(oldItem));
  EXPECT_EQ(count(liveWithoutMedia), 0);
}

// An episode re-encoded in place stays the same episode, in its season: no second "Episode 1"
// appears and none is left without media.
TEST_F(PipelineTest, ReencodedEpisodeStaysTheSameEpisode) {
  clip("Show/Season 1/Show S01E01.mkv", 1);
  clip("Show/Season 1/Show S01E02.mkv", 2);
  store::Library lib = library("show");
  scan(lib);
  int64_t oldEpisode = itemOfPart(partAt("Show/Season 1/Show S01E01.mkv"));
  const std::string season = dump("SELECT parent_id FROM items WHERE id = " + std::to_string(oldEpisode));

  clip("Show/Season 1/Show S01E01.mkv", 9);
  setModTime("Show/Season 1/Show S01E01.mkv", 1700000000);  // unlike the first scan's, which was now
  Stats st = scan(lib);
  EXPECT_EQ(st.ItemsAdded, 0);
  EXPECT_EQ(st.ItemsRemove, 0);
  EXPECT_EQ(count(liveWithoutMedia), 0);
  EXPECT_EQ(itemOfPart(partAt("Show/Season 1/Show S01E01.mkv")), oldEpisode);
  EXPECT_FALSE(inTrash(oldEpisode));
  EXPECT_EQ(dump("SELECT parent_id FROM items WHERE id = " + std::to_string(oldEpisode)), season);
  EXPECT_EQ(dump("SELECT idx FROM items WHERE metadata_type = 'episode' AND deleted_at IS NULL ORDER BY idx"),
            "1|\n2|\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE metadata_type IN ('show', 'season') AND deleted_at IS NULL"), 2);
}

TEST_F(PipelineTest, RemovedFileMovesItsItemToTheTrashAndDropsItsFiles) {
  clip("Alpha.mkv", 1);
  clip("Beta.mkv", 2);
  store::Library lib = library("movie");
  scan(lib);
  int64_t betaPart = partAt("Beta.mkv"), beta = itemOfPart(betaPart);
  std::string preview = fakePreview(s_->deps.AssetsDir, betaPart);

  fs::remove(root_ + "/Beta.mkv");
  Stats st = scan(lib);
  EXPECT_EQ(st.ItemsRemove, 1);
  EXPECT_TRUE(inTrash(beta));
  EXPECT_EQ(count("SELECT COUNT(*) FROM parts"), 1);
  EXPECT_FALSE(fs::exists(preview));

  auto emptied = store_->EmptyTrash(ctx_, lib.ID);
  ASSERT_TRUE(emptied);
  EXPECT_EQ(*emptied, std::vector<int64_t>{beta});
  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 1);
}

TEST_F(PipelineTest, PartialScanTouchesOnlyItsSubtreeAndRefusesOthers) {
  clip("A/One.mkv", 1);
  clip("B/Two.mkv", 2);
  store::Library lib = library("movie");
  scan(lib);
  int64_t two = itemOfPart(partAt("B/Two.mkv"));
  fs::remove(root_ + "/B/Two.mkv");
  clip("A/Three.mkv", 3);

  Stats st = scan(lib, root_ + "/A/");
  EXPECT_EQ(st.FilesSeen, 2);
  EXPECT_EQ(st.ItemsAdded, 1);
  EXPECT_EQ(st.ItemsRemove, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE deleted_at IS NULL AND id = " + std::to_string(two)), 1);
  EXPECT_EQ(st.ChangedParts.size(), 1u);

  fs::create_directories(dir_.file("outside"));
  fs::create_directory_symlink(dir_.file("outside"), root_ + "/link");
  for (std::string bad : {std::string("/etc"), root_ + "/A/../../outside", root_ + "/link", std::string("A")}) {
    ScanOutcome r = s_->Scan(ctx_, lib, bad);
    ASSERT_TRUE(r.err) << bad;
    EXPECT_FALSE(r.stats);
    EXPECT_NE(r.err->Message().find("scan subtree"), std::string::npos) << r.err->Message();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_runs", dbs_.stats.get()), 2);
  // A subtree that is gone from disk is still scanned for its gone parts.
  fs::remove_all(root_ + "/B");
  st = scan(lib, root_ + "/B");
  EXPECT_EQ(st.ItemsRemove, 1);
}

// A subtree named through another path of the same folder is scanned as the location names it.
TEST_F(PipelineTest, SubtreesAreCheckedAfterResolvingLinks) {
  clip("A/One.mkv", 1);
  std::string alias = dir_.file("alias");
  fs::create_directory_symlink(root_, alias);
  store::Library lib = library("movie", {alias});
  EXPECT_EQ(s_->ScanSubtree(lib, root_ + "/A/./"), alias + "/A");
  EXPECT_EQ(s_->ScanSubtree(lib, root_), alias);
  EXPECT_EQ(s_->ScanSubtree(lib, alias + "/gone/x"), alias + "/gone/x");
  Stats st = scan(lib, root_ + "/A");
  EXPECT_EQ(st.ItemsAdded, 1);
  EXPECT_EQ(dump("SELECT path FROM parts"), alias + "/A/One.mkv|\n");
}

// Cancelled up to the probe stage, a scan ends as cancelled; cancelled in the artwork stage it
// is cut short and recorded as done.
TEST_F(PipelineTest, CancelledScansAreRecordedByTheStageTheyReached) {
  clip("Alpha.mkv", 1);
  clip("Beta.mkv", 2);
  clip("Gamma.mkv", 3);
  struct Case {
    std::string stage;
    std::string run;
  };
  for (const Case& c : std::vector<Case>{{"walking", "cancelled|context canceled|\n"},
                                         {"scanning", "cancelled|context canceled|\n"},
                                         {"analyzing", "cancelled|context canceled|\n"},
                                         {"artwork", "done|NULL|\n"}}) {
    ASSERT_TRUE(dbs_.catalogue->Exec(ctx_, "DELETE FROM items"));
    store::Library lib = library("movie", {root_ + "/" + c.stage});
    fs::create_directories(root_ + "/" + c.stage);
    for (const char* name : {"Alpha.mkv", "Beta.mkv", "Gamma.mkv"}) {
      fs::copy_file(root_ + "/" + name, root_ + "/" + c.stage + "/" + name);
    }
    base::Context ctx = ctx_.WithCancel();
    s_->hooks.OnProgress = [&](const Progress& p) {
      if (p.Stage == c.stage && p.Done >= 1) ctx.Cancel();
    };
    ScanOutcome r = s_->Scan(ctx, lib, "");
    EXPECT_EQ(r.err.has_value(), c.run.starts_with("cancelled")) << c.stage;
    if (r.err) {
      EXPECT_TRUE(r.err->Is(base::ErrCanceled)) << c.stage << ": " << r.err->Message();
    }
    ASSERT_TRUE(r.stats) << c.stage;  // a cancelled scan still has its counts
    EXPECT_EQ(dump("SELECT status, error FROM scan_runs ORDER BY id DESC LIMIT 1", dbs_.stats.get()), c.run) << c.stage;
  }
  EXPECT_NE(logs().find("(cancelled)"), std::string::npos);
}

TEST_F(PipelineTest, ShowWithSeasonsAndSpecials) {
  clip("Show (2020)/Season 1/Show S01E01.mkv", 1);
  clip("Show (2020)/Season 1/Show S01E02 - Second Step.mkv", 2);
  clip("Show (2020)/Specials/Show S00E01.mkv", 3);
  clip("Show (2020)/Season 1/Behind the scenes.mkv", 4);
  store::Library lib = library("show");

  Stats st = scan(lib);
  EXPECT_EQ(st.ItemsAdded, 4);  // the show and three episodes
  EXPECT_EQ(st.FilesSkipped, 1);
  EXPECT_EQ(eventKinds("scan.skipped"), std::vector<std::string>{"Behind the scenes.mkv"});
  EXPECT_EQ(dump("SELECT metadata_type, title, year FROM items WHERE parent_id IS NULL"), "show|Show|2020|\n");
  EXPECT_EQ(dump("SELECT idx, title FROM items WHERE metadata_type = 'season' ORDER BY idx"),
            "0|Specials|\n1|Season 1|\n");
  EXPECT_EQ(dump("SELECT s.idx, e.idx, e.title FROM items e JOIN items s ON s.id = e.parent_id"
                 " WHERE e.metadata_type = 'episode' ORDER BY s.idx, e.idx"),
            "0|1|Episode 1|\n1|1|Episode 1|\n1|2|Second Step|\n");
  ASSERT_EQ(st.ChangedParts.size(), 3u);
  for (const store::PartRef& ref : st.ChangedParts) EXPECT_TRUE(ref.Episode) << ref.Title;
  EXPECT_FALSE(fs::exists(s_->deps.AssetsDir + "/items"));  // episodes get no frame-grab posters

  // The special moves into season 2: same part, new season, and the empty Specials retire.
  int64_t special = partAt("Show (2020)/Specials/Show S00E01.mkv");
  fs::create_directories(root_ + "/Show (2020)/Season 2");
  fs::rename(root_ + "/Show (2020)/Specials/Show S00E01.mkv", root_ + "/Show (2020)/Season 2/Show S02E07.mkv");
  st = scan(lib);
  EXPECT_EQ(partAt("Show (2020)/Season 2/Show S02E07.mkv"), special);
  EXPECT_EQ(st.ItemsAdded, 0);
  EXPECT_EQ(st.ItemsRemove, 1);
  EXPECT_EQ(dump("SELECT s.idx, e.idx FROM items e JOIN items s ON s.id = e.parent_id WHERE e.id = " +
                 std::to_string(itemOfPart(special))),
            "2|7|\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE metadata_type = 'season' AND idx = 0 AND deleted_at IS NOT NULL"),
            1);
}

TEST_F(PipelineTest, UnreachableLocationKeepsItsParts) {
  std::string l1 = root_ + "/one", l2 = root_ + "/two";
  clip("one/Alpha.mkv", 1);
  clip("two/Beta.mkv", 2);
  store::Library lib = library("movie", {l1, l2});
  scan(lib);
  std::string before = dump(itemsDump) + dump(partsDump);

  // An empty mount point, then no folder at all: the parts stay, nothing goes to the trash.
  fs::rename(l2, root_ + "/two.off");
  fs::create_directory(l2);
  for (int round = 0; round < 2; ++round) {
    Stats st = scan(lib);
    EXPECT_EQ(st.ItemsRemove, 0) << round;
    EXPECT_EQ(st.LocationsMissing, 1) << round;
    EXPECT_EQ(st.UnreachableLocations, std::vector<std::string>{l2}) << round;
    EXPECT_EQ(dump(itemsDump) + dump(partsDump), before) << round;
    fs::remove(l2);
  }
  EXPECT_NE(logs().find("yields no file at all"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_runs WHERE status = 'done' AND error LIKE '%unreachable%two%'",
                  dbs_.stats.get()),
            2);

  // Back again: everything is unchanged.
  fs::rename(root_ + "/two.off", l2);
  Stats st = scan(lib);
  EXPECT_EQ(st.FilesProbed, 0);
  EXPECT_EQ(st.LocationsMissing, 0);
  EXPECT_EQ(dump(itemsDump) + dump(partsDump), before);
}

// Parts kept for an unreachable location are not probed while it stays out of reach, even when
// they were never probed (a scan ended before its probe stage).
TEST_F(PipelineTest, PartsOfAnUnreachableLocationAreNotProbed) {
  std::string l1 = root_ + "/one", l2 = root_ + "/two";
  clip("one/Alpha.mkv", 1);
  clip("two/Beta.mkv", 2);
  store::Library lib = library("movie", {l1, l2});
  scan(lib);
  int64_t alpha = partAt("one/Alpha.mkv"), beta = partAt("two/Beta.mkv");
  ASSERT_TRUE(dbs_.catalogue->Exec(ctx_, "UPDATE parts SET probe_version = 0"));

  fs::rename(l2, root_ + "/two.off");
  for (int round = 0; round < 2; ++round) {
    Stats st = scan(lib);
    EXPECT_EQ(st.UnreachableLocations, std::vector<std::string>{l2}) << round;
    EXPECT_TRUE(eventKinds("scan.skipped").empty()) << round;
    EXPECT_EQ(eventKinds("scan.analyzed").size(), round == 0 ? 1u : 0u) << round;  // Alpha, once
  }
  EXPECT_EQ(logs().find("failed — retried next scan"), std::string::npos) << logs();
  EXPECT_EQ(count("SELECT probe_version FROM parts WHERE id = " + std::to_string(alpha)), 3);
  EXPECT_EQ(count("SELECT probe_version FROM parts WHERE id = " + std::to_string(beta)), 0);

  // Back again: probed by the next scan.
  fs::rename(root_ + "/two.off", l2);
  scan(lib);
  EXPECT_EQ(count("SELECT probe_version FROM parts WHERE id = " + std::to_string(beta)), 3);
}

TEST_F(PipelineTest, PartsThatCannotBeCheckedAreKeptUntilTheyAreGone) {
  clip("A/Alpha.mkv", 1);
  clip("Beta.mkv", 2);
  store::Library lib = library("movie");
  scan(lib);
  std::string before = dump(itemsDump) + dump(partsDump);

  // The folder turns into a link to itself: its file cannot be looked at, which does not make
  // it gone (as with a folder without permission or a stale mount).
  fs::rename(root_ + "/A", dir_.file("A.off"));
  fs::create_directory_symlink("A", root_ + "/A");
  Stats st = scan(lib);
  EXPECT_EQ(st.ItemsRemove, 0);
  EXPECT_EQ(dump(itemsDump) + dump(partsDump), before);
  EXPECT_NE(logs().find("cannot be checked — keeping part"), std::string::npos);

  // A path that no longer exists is gone.
  fs::remove(root_ + "/A");
  st = scan(lib);
  EXPECT_EQ(st.ItemsRemove, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM parts"), 1);
}

// The away rule by the disks' identities, with a mount table made up by the test: the films of a
// disk away stay (ids and user state) while another disk or a bare folder stands at its place,
// also under the same device number; the disk back at its place is the same disk; a film deleted
// from a disk that is there, and one written at a disk's place while it was away and hidden once
// it is back, are gone; parts recorded before disks had identities get theirs once found.
TEST_F(PipelineTest, TheFilmsOfADiskAwayStayWhateverStandsAtItsPlace) {
  const std::string place = root_ + "/disk";
  std::map<std::string, std::string> mounts{{"/", "uuid:root|/"}, {place, "uuid:A|/"}};
  Deps d = deps();
  d.Disks = [&mounts] { return std::make_unique<orvo::testing::FakeDisks>(mounts); };
  rebuild(std::move(d));
  clip("disk/Alpha.mkv", 1);
  clip("disk/Beta.mkv", 2);
  clip("disk/Gamma.mkv", 3);
  store::Library lib = library("movie");
  scan(lib);
  EXPECT_EQ(dump("SELECT path, disk, disk_dir FROM parts ORDER BY path"),
            place + "/Alpha.mkv|uuid:A|/||\n" + place + "/Beta.mkv|uuid:A|/||\n" + place + "/Gamma.mkv|uuid:A|/||\n");
  int64_t alpha = itemOfPart(partAt("disk/Alpha.mkv")), beta = itemOfPart(partAt("disk/Beta.mkv"));
  ASSERT_TRUE(store_->SetWatched(ctx_, "user-1", alpha, true));
  // Gamma was recorded before disks had identities.
  ASSERT_TRUE(dbs_.catalogue->Exec(ctx_, "UPDATE parts SET disk = NULL, disk_dir = NULL WHERE path LIKE '%Gamma%'"));
  scan(lib);
  EXPECT_EQ(count("SELECT COUNT(*) FROM parts WHERE disk = 'uuid:A|/' AND disk_dir = ''"), 3);

  // Disk A unplugged; in turn another disk B at its place (with a film of its own) and a folder
  // made there, holding a film a download tool wrote.
  fs::rename(place, dir_.file("A.away"));
  fs::create_directories(place);
  clip("disk/Delta.mkv", 4);
  mounts.at(place) = "uuid:B|/";
  Stats st = scan(lib);
  EXPECT_EQ(st.ItemsRemove, 0);
  EXPECT_EQ(st.ItemsAdded, 1);
  fs::rename(place, dir_.file("B.away"));
  fs::create_directories(place);
  clip("disk/Stray.mkv", 5);
  mounts.erase(place);
  st = scan(lib);
  EXPECT_EQ(st.ItemsRemove, 0);
  EXPECT_EQ(st.ItemsAdded, 1);
  EXPECT_EQ(dump("SELECT title FROM items WHERE deleted_at IS NULL ORDER BY title"),
            "Alpha|\nBeta|\nDelta|\nGamma|\nStray|\n");
  EXPECT_NE(logs().find("lay on a disk that its folders no longer lead to"), std::string::npos);

  // A is back at its place: its films are its own again, under their ids; the film written at
  // its place while it was away now lies hidden under it and is gone; B's film waits for B.
  fs::rename(place, dir_.file("stray.hidden"));
  fs::rename(dir_.file("A.away"), place);
  mounts[place] = "uuid:A|/";
  fs::remove(place + "/Beta.mkv");
  st = scan(lib);
  EXPECT_EQ(st.ItemsRemove, 2);  // Beta deleted from A, and Stray
  EXPECT_EQ(itemOfPart(partAt("disk/Alpha.mkv")), alpha);
  EXPECT_TRUE(store_->UserState(ctx_, "user-1", alpha).Watched);
  EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE deleted_at IS NULL AND id = " + std::to_string(beta)), 0);
  EXPECT_EQ(dump("SELECT title FROM items WHERE deleted_at IS NULL ORDER BY title"), "Alpha|\nDelta|\nGamma|\n");
}

// A library of links to another disk: while the disk is away every link dangles, which keeps the
// parts (full and partial scans alike) until a link itself is removed.
TEST_F(PipelineTest, DanglingLinksKeepTheirPartsUntilTheLinkGoes) {
  clip("disk/Alpha.mkv", 1);
  clip("disk/Beta.mkv", 2);
  std::string links = root_ + "/links";
  fs::create_directories(links);
  for (std::string name : {"Alpha.mkv", "Beta.mkv"}) fs::create_symlink(root_ + "/disk/" + name, links + "/" + name);
  store::Library lib = library("movie", {links});
  scan(lib);
  ASSERT_EQ(count("SELECT COUNT(*) FROM parts"), 2);
  std::string before = dump(itemsDump) + dump(partsDump);

  fs::rename(root_ + "/disk", root_ + "/disk.off");
  for (const std::string& subtree : {std::string(), links}) {
    Stats st = scan(lib, subtree);
    EXPECT_EQ(st.ItemsRemove, 0) << subtree;
    EXPECT_EQ(dump(itemsDump) + dump(partsDump), before) << subtree;
  }
  EXPECT_NE(logs().find("is a link whose target is out of reach — keeping part"), std::string::npos) << logs();

  // The disk is back: the same parts and items, unchanged.
  fs::rename(root_ + "/disk.off", root_ + "/disk");
  Stats st = scan(lib);
  EXPECT_EQ(st.FilesProbed, 0);
  EXPECT_EQ(dump(itemsDump) + dump(partsDump), before);

  // A link removed is a file gone.
  fs::remove(links + "/Beta.mkv");
  st = scan(lib);
  EXPECT_EQ(st.ItemsRemove, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM parts"), 1);
}

// A picture of the given size made by ffmpeg; its format follows the extension.
void picture(const std::string& path, const char* size) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_EQ(testmedia::RunCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   std::string("color=c=red:s=") + size, "-frames:v", "1", path}),
            0)
      << path;
}

bool isJPEG(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[3] = {};
  in.read(head, 3);
  return in && std::string_view(head, 3) == "\xFF\xD8\xFF";
}

TEST_F(PipelineTest, ScanImportsLocalArtworkAndNfoFieldsAndSkipsTheirFrameGrabs) {
  clip("films/Alpha (1999)/Alpha (1999).mkv", 1);
  picture(root_ + "/films/Alpha (1999)/poster.png", "64x96");
  picture(root_ + "/films/Alpha (1999)/fanart.jpg", "96x54");
  std::ofstream(root_ + "/films/Alpha (1999)/movie.nfo")
      << "<movie><title>Alpha Returns</title><plot>A plot.</plot><year>2001</year>"
         "<uniqueid type=\"tmdb\">603</uniqueid></movie>";
  clip("shows/Show/Season 01/Show - S01E01.mkv", 2);
  picture(root_ + "/shows/Show/Season 01/Show - S01E01-thumb.jpg", "64x36");
  store::Library films = library("movie", {root_ + "/films"});
  store::Library shows = library("show", {root_ + "/shows"});

  scan(films);
  int64_t film = itemOfPart(partAt("films/Alpha (1999)/Alpha (1999).mkv"));
  std::string filmDir = s_->deps.AssetsDir + "/items/" + std::to_string(film);
  EXPECT_TRUE(isJPEG(filmDir + "/poster.jpg"));  // the PNG, stored as JPEG
  EXPECT_TRUE(isJPEG(filmDir + "/backdrop.jpg"));
  EXPECT_EQ(dump("SELECT title, year, summary FROM items WHERE id = " + std::to_string(film)),
            "Alpha Returns|2001|A plot.|\n");
  EXPECT_EQ(dump("SELECT provider, external_id FROM item_external_ids WHERE item_id = " + std::to_string(film)),
            "tmdb|603|\n");
  // The local poster wins over a frame grab of the new film.
  EXPECT_EQ(logs().find("extracted a poster for item " + std::to_string(film)), std::string::npos) << logs();

  scan(shows);
  int64_t episode = itemOfPart(partAt("shows/Show/Season 01/Show - S01E01.mkv"));
  EXPECT_TRUE(isJPEG(s_->deps.AssetsDir + "/items/" + std::to_string(episode) + "/thumb.jpg"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM item_local_assets"), 4);

  // Nothing changed: nothing is copied or applied again.
  auto stamp = fs::last_write_time(filmDir + "/poster.jpg");
  Stats st = scan(films);
  EXPECT_EQ(st.ItemsUpdate, 0);
  EXPECT_EQ(fs::last_write_time(filmDir + "/poster.jpg"), stamp);
}

// A data directory for the scanner with the files a planted link would aim at: the server's
// key, its asset secret and its catalogue.
void plantableDataDir(const std::string& data) {
  fs::create_directories(data + "/identity");
  std::ofstream(data + "/identity/server.key") << "c2VydmVyLWtleS1zZWVk\n";
  std::ofstream(data + "/identity/asset.secret") << "YXNzZXQtc2VjcmV0\n";
  std::ofstream(data + "/orvo.db") << std::string("SQLite format 3\0", 16);
}

// Whoever can write into a library can link to any file the server may read: a link into the
// data directory is never catalogued (a video, a sidecar, artwork or an NFO; a video also when it
// is a hard link to a kept file), with one WARN line each, while a link elsewhere is catalogued as
// before.
TEST_F(PipelineTest, LinksIntoTheDataDirectoryAreNeverCatalogued) {
  const std::string data = dir_.file("data");
  const base::KeptFiles kept(data);
  Deps d = deps();
  d.Kept = &kept;
  rebuild(std::move(d));
  plantableDataDir(data);
  picture(data + "/cache/evil.jpg", "64x96");  // an image the import would otherwise take
  clip("Alpha (1999)/Alpha (1999).mkv", 1);
  clip("../elsewhere/Real.mkv", 2);
  struct Link {
    std::string rel, target;
  } links[] = {
      {"Key (2003).mkv", data + "/identity/server.key"},
      {"Secret (2003).mkv", data + "/identity/asset.secret"},
      {"Db (2003).mkv", data + "/orvo.db"},
      {"Alpha (1999)/Alpha (1999).en.srt", data + "/identity/server.key"},
      {"Alpha (1999)/Alpha (1999).fr.vtt", data + "/identity/asset.secret"},
      {"Alpha (1999)/poster.jpg", data + "/cache/evil.jpg"},
      {"Alpha (1999)/movie.nfo", data + "/orvo.db"},
  };
  for (const auto& l : links) fs::create_symlink(l.target, root_ + "/" + l.rel);
  // A hard link is the file itself, wherever it was made.
  fs::create_hard_link(data + "/identity/server.key", root_ + "/Hard (2003).mkv");
  fs::create_symlink(dir_.file("elsewhere/Real.mkv"), root_ + "/Real (2001).mkv");
  store::Library lib = library("movie");

  scan(lib);
  EXPECT_EQ(dump("SELECT path FROM parts ORDER BY path"),
            root_ + "/Alpha (1999)/Alpha (1999).mkv|\n" + root_ + "/Real (2001).mkv|\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM streams WHERE is_external = 1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM item_local_assets"), 0);
  std::string out = logs();
  for (const auto& l :
       {links[0], links[1], links[2], links[3], links[4], links[5], links[6], Link{"Hard (2003).mkv", ""}}) {
    SCOPED_TRACE(l.rel);
    const std::string line =
        "Scanner: not cataloguing '" + root_ + "/" + l.rel + "' — it is a link into the data directory";
    auto at = out.find(line);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(line, at + 1), std::string::npos) << "one line per link";
    auto lineStart = out.rfind('\n', at);
    EXPECT_NE(out.substr(lineStart + 1, at - lineStart).find("WARN"), std::string::npos);
  }
}

// A library file swapped for a link into the data directory after the scan is never handed to
// ffprobe: the probe refuses it.
TEST_F(PipelineTest, ProbesRefuseAFileSwappedForALinkIntoTheDataDirectory) {
  const std::string data = dir_.file("data");
  const base::KeptFiles kept(data);
  Deps d = deps();
  d.Kept = &kept;
  rebuild(std::move(d));
  clip("Alpha.mkv", 1);
  store::Library lib = library("movie");
  scan(lib);
  int64_t part = partAt("Alpha.mkv");
  fs::create_directories(data + "/cache");
  fs::rename(root_ + "/Alpha.mkv", data + "/cache/Alpha.mkv");
  fs::create_symlink(data + "/cache/Alpha.mkv", root_ + "/Alpha.mkv");
  ASSERT_TRUE(dbs_.catalogue->Exec(ctx_, "UPDATE parts SET probe_version = 0"));
  auto r = s_->AnalyzePart(ctx_, part);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrLibraryFileRefused)) << r.error().Message();
  EXPECT_EQ(count("SELECT probe_version FROM parts WHERE id = " + std::to_string(part)), 0);
}

// A file written to in place (a tag edit, bytes appended) or merely touched stays its part and
// its item: every user's state and the owner's match stay, and only the part's facts are probed
// afresh; new content drops the part's analysis outputs.
TEST_F(PipelineTest, FileChangedInPlaceKeepsItsItemUsersStateAndMatch) {
  clip("Alpha (1999)/Alpha.mkv", 1);
  store::Library lib = library("movie");
  scan(lib);
  const std::string path = root_ + "/Alpha (1999)/Alpha.mkv";
  const int64_t part = partAt("Alpha (1999)/Alpha.mkv"), item = itemOfPart(part);
  ASSERT_TRUE(store_->SetWatched(ctx_, "user-1", item, true));
  ASSERT_TRUE(store_->ApplyTimelineAt(ctx_, "user-2", item, "paused", 1500, 600000, 590000));
  ASSERT_TRUE(store_->SetRating(ctx_, "user-3", item, 8.0));
  store::GuidApply fixed{.GUID = "orvo://movie/tmdb-603", .ProviderBase = "http://127.0.0.1:9/tmdb", .Score = 1};
  ASSERT_TRUE(store_->ApplyProviderGuid(ctx_, item, fixed));
  std::vector<store::UserState> states;
  for (const char* user : {"user-1", "user-2", "user-3"}) states.push_back(store_->UserState(ctx_, user, item));
  ASSERT_TRUE(states[0].Watched);
  ASSERT_EQ(states[1].ViewOffsetMs, 1500);
  ASSERT_EQ(states[2].Rating, 8.0);
  const std::string matchState = dump("SELECT provider_base, provider_guid FROM item_metadata_state");
  const int64_t streams = count("SELECT COUNT(*) FROM streams WHERE is_external = 0");
  ASSERT_GT(streams, 0);

  auto later = [this, n = 0]() mutable { setModTime("Alpha (1999)/Alpha.mkv", 1700000000 + ++n); };
  struct Change {
    std::string what;
    std::function<void()> apply;
    bool newContent;
  } changes[] = {
      {"a tag edited in place: four bytes of the title overwritten",
       [&] {
         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
         std::string bytes((std::istreambuf_iterator<char>(f)), {});
         auto at = bytes.find("clip 1");
         ASSERT_NE(at, std::string::npos);
         f.seekp(std::streamoff(at));
         f.write("CLIP", 4);
         f.close();
         later();
       },
       true},
      {"four bytes appended",
       [&] {
         std::ofstream(path, std::ios::app | std::ios::binary).write("\0\0\0\0", 4);
         later();
       },
       true},
      {"touched", [&] { later(); }, false},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    std::string preview = fakePreview(s_->deps.AssetsDir, part);
    ASSERT_TRUE(
        dbs_.catalogue->Exec(ctx_,
                             "INSERT INTO markers(part_id, type, start_ms, end_ms, source, version, created_at) VALUES"
                             " (?, 'intro', 0, 1000, 'chromaprint', 1, 0), (?, 'credits', 5000, 6000, 'manual', 1, 0)",
                             part, part));
    const std::string hashBefore = dump("SELECT content_hash FROM parts");
    c.apply();
    Stats st = scan(lib);
    EXPECT_EQ(partAt("Alpha (1999)/Alpha.mkv"), part);
    EXPECT_EQ(itemOfPart(part), item);
    EXPECT_EQ(st.ItemsAdded, 0);
    EXPECT_EQ(st.ItemsUpdate, 1);
    EXPECT_EQ(st.ItemsRemove, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 1);
    EXPECT_FALSE(inTrash(item));
    EXPECT_TRUE(eventKinds("item.added").empty());
    for (int u = 0; u < 3; ++u) {
      EXPECT_EQ(store_->UserState(ctx_, "user-" + std::to_string(u + 1), item), states[std::size_t(u)]) << u;
    }
    EXPECT_EQ(dump("SELECT guid FROM items"), "orvo://movie/tmdb-603|\n");
    EXPECT_EQ(dump("SELECT provider_base, provider_guid FROM item_metadata_state"), matchState);
    // The part's facts are those of the file now, probed afresh.
    const base::KeptFiles none("");
    auto h = Hashes(path, int64_t(fs::file_size(path)), base::FileRule::Media(none, {}));
    ASSERT_TRUE(h);
    EXPECT_EQ(dump("SELECT content_hash, size_bytes FROM parts"),
              h->contentHash + "|" + std::to_string(fs::file_size(path)) + "|\n");
    EXPECT_EQ(hashBefore != dump("SELECT content_hash FROM parts"), c.newContent);
    EXPECT_EQ(count("SELECT probe_version FROM parts"), 3);
    EXPECT_EQ(eventKinds("scan.analyzed").size(), 1u);
    ASSERT_EQ(st.ChangedParts.size(), 1u);
    EXPECT_EQ(st.ChangedParts[0].PartID, part);
    EXPECT_EQ(count("SELECT COUNT(*) FROM streams WHERE part_id = " + std::to_string(part) + " AND is_external = 0"),
              streams);
    // New content leaves no analysis output of the old one, but the owner's own markers.
    EXPECT_EQ(fs::exists(preview), !c.newContent);
    EXPECT_EQ(dump("SELECT source FROM markers ORDER BY source"),
              c.newContent ? "manual|\n" : "chromaprint|\nmanual|\n");
    ASSERT_TRUE(dbs_.catalogue->Exec(ctx_, "DELETE FROM markers"));
  }
}

TEST_F(PipelineTest, AnalyzePartProbesAnUnprobedPartOnce) {
  clip("Alpha.mkv", 1);
  store::Library lib = library("movie");
  scan(lib);
  int64_t part = partAt("Alpha.mkv");
  ASSERT_TRUE(dbs_.catalogue->Exec(ctx_, "DELETE FROM streams WHERE part_id = ?", part));
  ASSERT_TRUE(dbs_.catalogue->Exec(ctx_, "UPDATE parts SET probe_version = 0 WHERE id = ?", part));

  std::vector<std::jthread> callers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      if (!s_->AnalyzePart(ctx_, part)) ++failures;
    });
  }
  callers.clear();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(count("SELECT probe_version FROM parts WHERE id = " + std::to_string(part)), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM streams WHERE is_external = 0 AND part_id = " + std::to_string(part)), 2);
  std::string logText = logs();
  std::size_t first = logText.find("on demand");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(logText.find("on demand", first + 1), std::string::npos);  // the second caller found it done
  EXPECT_TRUE(s_->AnalyzePart(ctx_, 999999));
}

TEST(ProbeStage, WorkersTitlesAndReferences) {
  EXPECT_EQ(probeWorkers(false, 3, 16), 3);
  EXPECT_EQ(probeWorkers(true, 3, 16), 1);
  EXPECT_EQ(probeWorkers(false, 20, 4), 4);
  EXPECT_EQ(probeWorkers(false, 100, 32), 8);

  store::ProbeJob ep;
  ep.PartID = 7;
  ep.MetadataType = "episode";
  ep.ShowTitle = "Alpha";
  ep.SeasonID = 4;
  ep.SeasonIdx = 1;
  ep.EpisodeIdx = 5;
  EXPECT_EQ(displayTitleOf(ep), "Alpha S01E05");
  store::PartRef ref = partRefOf(2, ep);
  EXPECT_TRUE(ref.Episode);
  EXPECT_EQ(ref.SeasonID, 4);
  EXPECT_EQ(ref.Title, "Alpha S01E05");

  store::ProbeJob film;
  film.MetadataType = "movie";
  film.Title = "Beta";
  film.SeasonID = 9;
  EXPECT_EQ(displayTitleOf(film), "Beta");
  film.Year = 1999;
  EXPECT_EQ(displayTitleOf(film), "Beta (1999)");
  EXPECT_EQ(partRefOf(2, film).SeasonID, 0);
}

}  // namespace
// Matching is the scan's last stage: a scan that runs to its end matches, one cancelled before
// the stage (here, while it imports local assets) asks the metadata service nothing.
TEST_F(PipelineTest, MatchingRunsOnlyWhenTheScanRanToItsEnd) {
  orvo::testing::StandinMetadata standin;
  httplog::CallIDs ids;
  provider::Matcher matcher("1.0.0", *s_->deps.Log, ids);
  Metadata metadata({.Scanner = *scanner_, .Matcher = &matcher, .DefaultChain = {standin.url("/tmdb")}});
  scanner_->SetMetadata(&metadata);
  clip("The Matrix (1999)/The Matrix (1999).mkv", 1);
  store::Library lib = library("movie");

  base::Context cancelled = ctx_.WithCancel();
  s_->hooks.OnProgress = [&](const Progress& p) {
    if (p.Stage == "assets") cancelled.Cancel();
  };
  ScanOutcome out = s_->Scan(cancelled, lib, "");
  ASSERT_TRUE(out.stats);
  EXPECT_EQ(out.stats->ItemsMatched, 0);
  EXPECT_EQ(standin.get("/__admin/requests").body, "{\"requests\": []}");

  s_->hooks.OnProgress = nullptr;
  Stats stats = scan(lib);
  EXPECT_EQ(stats.ItemsMatched, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE guid = 'orvo://movie/tmdb-603'"), 1);
}

}  // namespace orvo::scanner
