// The scanner's write path: content identity across moves and libraries, containers, probe
// jobs and re-probes, folder removal, subtitle index ranges and scan runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "store/probe_job.h"
#include "store/subtitle_rows.h"
#include "write_fixture.h"

namespace orvo::store {
namespace {

// Adds user state and sidecar helpers to the building shortcuts, so a test can follow what a user
// has stored on an item while its files move or vanish.
class WritePathTest : public WriteFixture {
 protected:
  // Writes the row by SQL with a view count of 2, which is the value later checks look for to
  // prove that the state survived.
  void watch(int64_t itemID, const std::string& user) {
    exec(
        "INSERT INTO user_item_state(principal_id, item_id, watched, view_offset_ms, view_count, rating, updated_at)"
        " VALUES ('" +
        user + "', " + std::to_string(itemID) + ", 1, 1234, 2, 8.5, 1)");
  }
  static ExternalSubtitle sidecar(const std::string& path, const std::string& codec, const std::string& lang) {
    ExternalSubtitle s;
    s.Path = path;
    s.Codec = codec;
    s.Language = lang;
    return s;
  }
  // Does not filter by user, so it suits items on which a single user has state.
  int64_t viewCount(int64_t itemID) {
    return scalar("SELECT view_count FROM user_item_state WHERE item_id = ?", itemID);
  }
};

// The same content found again by its hash: the item, its id and its users' state are kept
// when it is in the same library and the item still carries its local GUID.
TEST_F(WritePathTest, ContentFoundAgainByHash) {
  // The first three flags prepare the situation and sameItem is the expected outcome. The same
  // item is expected just where neither matchedBefore nor otherLibrary is set; removeFirst alone
  // does not change the answer.
  struct Case {
    const char* name;
    bool removeFirst;    // the old file vanished (its part removed) before the new one is seen
    bool matchedBefore;  // matching gave the item a canonical GUID
    bool otherLibrary;   // the new file lies in another library
    bool sameItem;       // the commit lands on the original item
  };
  const Case cases[] = {
      {"moved: removed then found elsewhere", true, false, false, true},
      {"copied while the first is live", false, false, false, true},
      {"matched before it was removed", true, true, false, false},
      {"live item of another library", false, false, true, false},
      {"soft-deleted item of another library", true, false, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one database, so each gets its own hash and folders. A repeated hash would
    // let a later case find the content of an earlier one.
    std::string hash = "hash" + std::to_string(++n);
    std::string base = "/c" + std::to_string(n);
    int64_t lib = library("movie", {base + "/a"});
    int64_t other = library("movie", {base + "/b"});
    ProbedFile f = file(base + "/a/old.mkv", hash, "Original");
    // The id 603 here and 999 on the second file differ on purpose: an item found again must keep
    // its own title and external ids rather than take those of the new file.
    f.ExternalIDs = {{"tmdb", "603"}};
    auto first = commitOne(lib, f);
    ASSERT_TRUE(first.Created);
    watch(first.ItemID, "u" + std::to_string(n));
    if (c.matchedBefore) {
      // Stands in for a match by replacing the local GUID. Once the item no longer carries that
      // GUID, its content returning under the same hash gets a new item, as the third case
      // expects.
      exec("UPDATE items SET guid = 'orvo://movie/tmdb-" + std::to_string(n) +
           "' WHERE id = " + std::to_string(first.ItemID));
    }
    if (c.removeFirst) {
      // This is the item's one part, so removing it also soft-deletes the item.
      auto removed = store_->RemoveParts(ctx_, {first.PartID});
      ASSERT_TRUE(removed);
      EXPECT_EQ(*removed, 1);
      EXPECT_TRUE(deleted(first.ItemID));
    }
    // Moves time on so that an updated_at equal to now() can come from the second commit alone,
    // not from the first.
    clock_ += 1000;
    // Path and title are both new, which leaves the hash as the link to the earlier file.
    ProbedFile moved = file((c.otherLibrary ? base + "/b" : base + "/a") + "/new name.mkv", hash, "Other Title");
    moved.ExternalIDs = {{"tmdb", "999"}};
    auto again = commitOne(c.otherLibrary ? other : lib, moved);
    ASSERT_NE(again.PartID, 0);
    if (c.sameItem) {
      EXPECT_EQ(again.ItemID, first.ItemID);
      EXPECT_FALSE(again.Created);
      EXPECT_FALSE(deleted(first.ItemID));
      EXPECT_EQ(viewCount(first.ItemID), 2) << "user state kept";
      EXPECT_EQ(text("SELECT title FROM items WHERE id = ?", first.ItemID), "Original");
      EXPECT_EQ(text("SELECT external_id FROM item_external_ids WHERE item_id = ?", first.ItemID), "603");
      // The update time is checked for a revived item alone; the case with a live first copy makes
      // no claim about it.
      if (c.removeFirst) {
        EXPECT_EQ(scalar("SELECT updated_at FROM items WHERE id = ?", first.ItemID), now());
      }
    } else {
      EXPECT_NE(again.ItemID, first.ItemID);
      EXPECT_TRUE(again.Created);
      // A new item must neither revive nor delete the old one, so the old one is deleted exactly
      // when the case removed its part beforehand.
      EXPECT_EQ(deleted(first.ItemID), c.removeFirst) << "the original item is left as it was";
      EXPECT_EQ(scalar("SELECT library_id FROM items WHERE id = ?", again.ItemID), c.otherLibrary ? other : lib);
    }
    // A commit never joins an item of another library.
    EXPECT_EQ(scalar("SELECT i.library_id FROM parts p JOIN media m ON m.id = p.media_id"
                     " JOIN items i ON i.id = m.item_id WHERE p.id = ?",
                     again.PartID),
              c.otherLibrary ? other : lib);
  }
}

TEST_F(WritePathTest, SecondLibraryCopyIsFoundAgainInItsOwnLibrary) {
  int64_t a = library("movie", {"/a"});
  int64_t b = library("movie", {"/b"});
  auto inA = commitOne(a, file("/a/x.mkv", "same"));
  auto inB = commitOne(b, file("/b/x.mkv", "same"));
  ASSERT_NE(inA.ItemID, inB.ItemID);
  watch(inB.ItemID, "u");
  // Two items now share the hash: a live one in library a and a soft-deleted one in library b. The
  // next commit to b has to pick its own deleted item, not the live one next door.
  ASSERT_TRUE(store_->RemoveParts(ctx_, {inB.PartID}));
  auto back = commitOne(b, file("/b/y.mkv", "same"));
  EXPECT_EQ(back.ItemID, inB.ItemID) << "the copy's own item is revived";
  EXPECT_FALSE(back.Created);
  EXPECT_EQ(viewCount(inB.ItemID), 2);
}

TEST_F(WritePathTest, SamePathReplacesTheMediaVersion) {
  int64_t lib = library("movie", {"/m"});
  ProbedFile f = file("/m/a.mkv", "h1");
  // Both chapters have the same index 0, so the second takes the place of the first. One row is
  // left, titled "Later".
  f.Chapters = {{0, 0, 1000, "One"}, {0, 0, 2000, "Later"}};
  mediafacts::ProbedStream dv;
  dv.Index = 0;
  // The first stream has a profile but no compatibility id, and the id is stored as 0. The second
  // has an id of 4 but no profile, and there the id is stored as NULL. Whether a profile is
  // present decides between the two.
  dv.Type = "video";
  dv.DVProfile = 8;
  mediafacts::ProbedStream plain;
  plain.Index = 1;
  plain.Type = "video";
  plain.DVLevel = 0;
  plain.DVBLCompatID = 4;
  f.Streams = {dv, plain};
  auto first = commitOne(lib, f);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chapters WHERE part_id = ?", first.PartID), 1);
  EXPECT_EQ(text("SELECT title FROM chapters WHERE part_id = ?", first.PartID), "Later");
  EXPECT_EQ(scalar("SELECT dv_bl_compat_id FROM streams WHERE part_id = ? AND stream_index = 0", first.PartID), 0);
  EXPECT_EQ(scalar("SELECT dv_bl_compat_id FROM streams WHERE part_id = ? AND stream_index = 1", first.PartID), -1);
  EXPECT_EQ(scalar("SELECT dv_profile FROM streams WHERE part_id = ? AND stream_index = 1", first.PartID), -1);
  // The hash column stays NULL until a value is set for the part, as the subtitle test does
  // through SetPartMovieHashTx.
  EXPECT_EQ(text("SELECT moviehash FROM parts WHERE id = ?", first.PartID), "<null>");
  EXPECT_EQ(text("SELECT metadata_type FROM items WHERE id = ?", first.ItemID), "movie");

  // Different content at the same path: a new item, the old media version goes at once, and
  // the old item stays live until the next removal sweep.
  auto second = commitOne(lib, file("/m/a.mkv", "h2"));
  EXPECT_TRUE(second.Created);
  // The result names the part that made way, although its rows are already gone from the
  // catalogue.
  EXPECT_EQ(second.ReplacedPartIDs, std::vector<int64_t>{first.PartID});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM streams WHERE part_id = ?", first.PartID), 0);
  EXPECT_FALSE(deleted(first.ItemID));
  // No part has this id, yet the count is 1: the call also sweeps items left without parts, and it
  // counts the items it soft-deletes rather than the parts it removes.
  auto swept = store_->RemoveParts(ctx_, {123456});
  ASSERT_TRUE(swept);
  EXPECT_EQ(*swept, 1);
  EXPECT_TRUE(deleted(first.ItemID));

  auto parts = store_->PartsByLibrary(ctx_, lib);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ(parts->at("/m/a.mkv").PartID, second.PartID);
  // A move keeps the part and its content hash and changes the path and file facts, here the size
  // from 1000 to 5. The lookup by path then finds it under the new name.
  ASSERT_TRUE(store_->MovePart(ctx_, second.PartID, "/m/b.mkv", 5, 6));
  parts = store_->PartsByLibrary(ctx_, lib);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->at("/m/b.mkv").SizeBytes, 5);
  EXPECT_EQ(parts->at("/m/b.mkv").ContentHash, "h2");
}

// An episode is filed under its show and season; containers are found again by their key.
TEST_F(WritePathTest, EpisodeFiledUnderShowAndSeason) {
  struct Case {
    int season;
    const char* title;
    const char* sortTitle;
  };
  // The sort title pads the number to four digits because it is compared as text: "season 0012"
  // sorts after "season 0002", while "season 12" would sort before "season 2". Season 0 is titled
  // Specials but sorts by its number, ahead of season 1.
  const Case cases[] = {
      {1, "Season 1", "season 0001"}, {0, "Specials", "season 0000"}, {12, "Season 12", "season 0012"}};
  int64_t lib = library("show", {"/tv"});
  int64_t showID = 0;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    std::string path = "/tv/Show/e" + std::to_string(++n) + ".mkv";
    auto tx = store_->BeginWrite(ctx_);
    ASSERT_TRUE(tx);
    ShowPath sp = showPath(lib, "Show", c.season);
    sp.ShowIDs = {{"tvdb", "81189"}};
    auto ids = store_->EnsureShowPath(ctx_, *tx, lib, sp);
    ASSERT_TRUE(ids) << ids.error().Message();
    EXPECT_EQ(ids->ShowCreated, n == 1);
    // Remembers the show from the first round. Later rounds must return the same id with
    // ShowCreated false, since just the season differs.
    if (showID == 0) showID = ids->ShowID;
    EXPECT_EQ(ids->ShowID, showID);
    ProbedFile f = file(path, "ep" + std::to_string(n), "Episode");
    f.MetadataType = "episode";
    // The season id is valid inside this transaction even though it is not committed yet.
    f.ParentID = ids->SeasonID;
    f.Idx = 3;
    auto r = store_->UpsertProbedFile(ctx_, *tx, lib, kServer, f);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(tx->Commit());
    EXPECT_EQ(scalar("SELECT parent_id FROM items WHERE id = ?", r->ItemID), ids->SeasonID);
    EXPECT_EQ(scalar("SELECT idx FROM items WHERE id = ?", r->ItemID), 3);
    EXPECT_EQ(scalar("SELECT parent_id FROM items WHERE id = ?", ids->SeasonID), showID);
    EXPECT_EQ(scalar("SELECT idx FROM items WHERE id = ?", ids->SeasonID), c.season);
    EXPECT_EQ(text("SELECT title FROM items WHERE id = ?", ids->SeasonID), c.title);
    EXPECT_EQ(text("SELECT sort_title FROM items WHERE id = ?", ids->SeasonID), c.sortTitle);
    EXPECT_EQ(text("SELECT metadata_type FROM items WHERE id = ?", r->ItemID), "episode");
  }
  EXPECT_EQ(text("SELECT external_id FROM item_external_ids WHERE item_id = ?", showID), "81189");

  // A pruned show is revived under its old id with nothing else changed; the path's new title
  // and ids are ignored.
  exec("UPDATE items SET deleted_at = 1 WHERE metadata_type IN ('show', 'season')");
  // Without the step forward, the check that the revived show's updated_at equals now() would also
  // hold for an untouched row.
  clock_ += 1000;
  auto tx = store_->BeginWrite(ctx_);
  ASSERT_TRUE(tx);
  ShowPath sp = showPath(lib, "Show", 1);
  sp.ShowTitle = "Another Title";
  sp.ShowIDs = {{"tvdb", "1"}};
  auto ids = store_->EnsureShowPath(ctx_, *tx, lib, sp);
  ASSERT_TRUE(ids);
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(ids->ShowID, showID);
  EXPECT_FALSE(ids->ShowCreated);
  EXPECT_FALSE(deleted(showID));
  EXPECT_FALSE(deleted(ids->SeasonID));
  EXPECT_EQ(scalar("SELECT updated_at FROM items WHERE id = ?", showID), now());
  EXPECT_EQ(text("SELECT title FROM items WHERE id = ?", showID), "Show");
  EXPECT_EQ(text("SELECT external_id FROM item_external_ids WHERE item_id = ?", showID), "81189");

  // The same key in another library is another show.
  int64_t lib2 = library("show", {"/tv2"});
  auto other = episode(lib2, "Show", 1, 1, "/tv2/Show/e1.mkv", "ep-other");
  // In this query p is the season, the parent of the episode, so its parent_id is the show.
  // Comparing the season alone would not prove that the shows differ.
  EXPECT_NE(scalar("SELECT p.parent_id FROM items e JOIN items p ON p.id = e.parent_id WHERE e.id = ?", other.ItemID),
            showID);

  // The episode's probe job carries its show and season.
  auto job = store_->ProbeJobByPart(ctx_, other.PartID, 3);
  // The outer result tells whether the read worked, the inner one whether a job is due for this
  // part at version 3.
  ASSERT_TRUE(job && *job);
  EXPECT_EQ((*job)->ShowTitle, "Show");
  EXPECT_EQ((*job)->SeasonIdx, 1);
  EXPECT_EQ((*job)->EpisodeIdx, 1);
  EXPECT_EQ((*job)->MetadataType, "episode");
  // The file was committed without a stream list, so there is nothing stored for the job to
  // report.
  EXPECT_FALSE((*job)->HasStreams);
}

// A folder taken out of a library: its parts go, their items are soft-deleted, and only whole
// folder names with the same letter case count.
TEST_F(WritePathTest, RemovedFolderPartsAndItems) {
  struct Case {
    const char* folder;
    std::vector<std::string> removed;
  };
  // The underscore and the percent sign are wildcards in SQL LIKE patterns but must count as plain
  // characters here. A trailing slash makes no difference, and a folder without files gives an
  // empty list.
  const Case cases[] = {
      {"/Film", {"/Film/a.mkv", "/Film/sub/d.mkv"}},
      {"/Film/", {"/Film/a.mkv", "/Film/sub/d.mkv"}},
      {"/b_c", {"/b_c/e.mkv"}},
      {"/100%", {"/100%/g.mkv"}},
      {"/nothing", {}},
  };
  // Holds a near miss for the tricky folders: Films shares the start of Film, film differs in
  // case, bxc would match b_c as a pattern, and 100x would match 100%.
  const std::vector<std::string> all = {"/Film/a.mkv", "/Films/b.mkv", "/film/c.mkv", "/Film/sub/d.mkv",
                                        "/b_c/e.mkv",  "/bxc/f.mkv",   "/100%/g.mkv", "/100x/h.mkv"};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // A root and library per round keep the rounds apart. The full path also serves as the content
    // hash, so no file is taken for a copy of another.
    std::string root = "/r" + std::to_string(++round);
    int64_t lib = library("movie", {root});
    std::map<std::string, UpsertResult> byPath;
    for (const auto& p : all) {
      byPath[p] = commitOne(lib, file(root + p, root + p));
      watch(byPath[p].ItemID, "u");
    }
    auto parts = store_->PartsUnderPrefix(ctx_, lib, root + c.folder);
    ASSERT_TRUE(parts) << parts.error().Message();
    std::vector<int64_t> want;
    for (const auto& p : c.removed) want.push_back(byPath[p].PartID);
    // Both lists are sorted because the test makes no claim about the order in which the parts are
    // returned.
    std::sort(parts->begin(), parts->end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(*parts, want);

    auto n = store_->RemoveParts(ctx_, *parts);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, static_cast<int64_t>(c.removed.size()));
    for (const auto& p : all) {
      bool gone = std::find(c.removed.begin(), c.removed.end(), p) != c.removed.end();
      EXPECT_EQ(deleted(byPath[p].ItemID), gone) << p;
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM parts WHERE id = ?", byPath[p].PartID), gone ? 0 : 1) << p;
      // Holds for removed items too: a soft-deleted item keeps its row and its users' state, which
      // is what lets returning content pick the state up again.
      EXPECT_EQ(viewCount(byPath[p].ItemID), 2) << "user state survives: " << p;
    }
  }
}

TEST_F(WritePathTest, RemovedEpisodesLeaveContainersToPruning) {
  int64_t lib = library("show", {"/tv"});
  auto e1 = episode(lib, "Show", 1, 1, "/tv/Show/S1/e1.mkv", "x1");
  auto e2 = episode(lib, "Show", 1, 2, "/tv/Show/S1/e2.mkv", "x2");
  auto parts = store_->PartsUnderPrefix(ctx_, lib, "/tv/Show");
  ASSERT_TRUE(parts);
  auto n = store_->RemoveParts(ctx_, *parts);
  ASSERT_TRUE(n);
  // Counts the two episodes. The season and the show have no live children now but are not part of
  // this number.
  EXPECT_EQ(*n, 2);
  // The parent can still be read after the removal because a soft-deleted episode keeps its row
  // and its parent_id.
  int64_t season = scalar("SELECT parent_id FROM items WHERE id = ?", e1.ItemID);
  int64_t show = scalar("SELECT parent_id FROM items WHERE id = ?", season);
  EXPECT_FALSE(deleted(season));
  EXPECT_FALSE(deleted(show));
  // Works upwards: the season goes because it has no live episode, then the show because it has no
  // live season, which makes 2. It has to run after the removal, as until then both still hold
  // live children.
  auto pruned = store_->PruneEmptyAncestors(ctx_, lib);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 2);
  EXPECT_TRUE(deleted(season));
  EXPECT_TRUE(deleted(show));
  EXPECT_TRUE(deleted(e2.ItemID));
  auto empty = store_->RemoveParts(ctx_, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0);
}

TEST_F(WritePathTest, ProbeJobsAndReprobeInPlace) {
  int64_t lib = library("movie", {"/lib"});
  // The folder names differ by one character or by letter case. Taken as a pattern, a_b would
  // match aXb, and ignoring case it would match A_B as well.
  auto a = commitOne(lib, file("/lib/a_b/x.mkv", "p1", "X"));
  auto b = commitOne(lib, file("/lib/aXb/x.mkv", "p2", "Y"));
  auto c = commitOne(lib, file("/lib/A_B/x.mkv", "p3", "Z"));
  auto gone = commitOne(lib, file("/lib/a_b/gone.mkv", "p4", "Gone"));
  ASSERT_TRUE(store_->RemoveParts(ctx_, {gone.PartID}));
  (void)b;

  struct Case {
    const char* prefix;
    std::vector<int64_t> parts;
  };
  // An empty prefix covers the whole library. The file removed above appears in no result because
  // its part is gone, and a% finds nothing because the percent sign is not a wildcard.
  const Case cases[] = {
      {"", {a.PartID, b.PartID, c.PartID}},
      {"/lib/a_b", {a.PartID}},
      {"/lib/a_b/", {a.PartID}},
      {"/lib/A_B", {c.PartID}},
      {"/lib/a%", {}},
  };
  for (const auto& cs : cases) {
    // Asks for parts probed below version 3. The ids are compared unsorted, so the jobs must also
    // arrive in the order in which the parts were committed.
    auto jobs = store_->PartsNeedingProbe(ctx_, lib, 3, cs.prefix);
    ASSERT_TRUE(jobs) << jobs.error().Message();
    std::vector<int64_t> ids;
    for (const auto& j : *jobs) ids.push_back(j.PartID);
    EXPECT_EQ(ids, cs.parts) << cs.prefix;
  }

  // A sidecar, a managed subtitle and a chapter hang off the part before it is re-probed.
  auto tx = store_->BeginWrite(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(store_->ReplaceExternalSubtitlesTx(ctx_, *tx, a.PartID, {sidecar("/lib/a_b/x.en.srt", "subrip", "en")}));
  // Carries a frame fact that the later probes do not report, so whether it is still there
  // afterwards shows whether it was merged in.
  mediafacts::ProbedStream hdr;
  hdr.Index = 0;
  hdr.Type = "video";
  hdr.HDR10Plus = true;
  std::vector<mediafacts::ProbedStream> first = {hdr};
  // Stores the streams as probe version 2, which leaves the part due when version 3 is asked for.
  ASSERT_TRUE(store_->ReplacePartStreamsTx(ctx_, *tx, a.PartID, first, 2, false));
  ASSERT_TRUE(tx->Commit());
  ASSERT_TRUE(
      store_->AddManagedSubtitle(ctx_, a.PartID, {"/assets/s.srt", "subrip", "de", false, false, "opensubtitles"}));
  exec("INSERT INTO chapters(part_id, idx, start_ms, end_ms, title) VALUES (" + std::to_string(a.PartID) +
       ", 0, 0, 5, 'kept')");

  // Read once and passed to all the probe applications below, although the part's streams are
  // rewritten in between.
  auto job = store_->ProbeJobByPart(ctx_, a.PartID, 3);
  ASSERT_TRUE(job && *job);
  EXPECT_TRUE((*job)->HasStreams);
  EXPECT_EQ((*job)->ProbeVersion, 2);
  // A film has no containers, so the job reports an empty title and a season id of 0 instead of
  // failing.
  EXPECT_EQ((*job)->ShowTitle, "");
  EXPECT_EQ((*job)->SeasonID, 0);

  struct FrameCase {
    const char* name;
    int newIndex;
    bool keep;
    int64_t stored;
  };
  // The stored stream has index 0 and the fact set. With keep on, a new stream at index 0 takes
  // over the 1. At index 1 there is no stored counterpart, so it stays 0, and with keep off the
  // stored value is dropped even at index 0.
  const FrameCase frames[] = {
      {"kept for the same index", 0, true, 1},
      {"new value for another index", 1, true, 0},
      {"not kept without keep-frame-facts", 0, false, 0},
  };
  for (const auto& fc : frames) {
    SCOPED_TRACE(fc.name);
    // Reset the stored fact before each case.
    auto t0 = store_->BeginWrite(ctx_);
    ASSERT_TRUE(t0);
    std::vector<mediafacts::ProbedStream> reset = {hdr};
    // Needed before the third case above all: the second leaves the fact at 0, so without the
    // reset the third would pass with nothing there to drop.
    ASSERT_TRUE(store_->ReplacePartStreamsTx(ctx_, *t0, a.PartID, reset, 2, false));
    ASSERT_TRUE(t0->Commit());

    clock_ += 1000;
    mediafacts::MediaFacts probe;
    probe.Container = "matroska";
    probe.DurationMs = 60000;
    probe.ProbeVersion = 3;
    mediafacts::ProbedStream v;
    v.Index = fc.newIndex;
    v.Type = "video";
    probe.Streams = {v};
    auto t1 = store_->BeginWrite(ctx_);
    ASSERT_TRUE(t1);
    // Describes the file that was actually read. Its values 7 and 42 must end up in the part's dev
    // and ino columns.
    const store::PartFile read{{1, 2, 7, 42}, "/films/real"};
    // The last argument leaves chapters alone, so the one inserted by hand is still counted at the
    // end of each round.
    ASSERT_TRUE(store_->ApplyProbeTx(ctx_, *t1, **job, read, probe, fc.keep, false));
    ASSERT_TRUE(t1->Commit());
    EXPECT_EQ(scalar("SELECT dev FROM parts WHERE id = ?", a.PartID), 7) << "the file the probe read is the part's";
    EXPECT_EQ(scalar("SELECT ino FROM parts WHERE id = ?", a.PartID), 42);
    EXPECT_EQ(probe.Streams[0].HDR10Plus, fc.stored == 1) << "the merge is visible to the caller";
    // The filter on is_external leaves out the sidecar and the managed subtitle, so the query
    // reads the one stream that belongs to the file itself.
    EXPECT_EQ(scalar("SELECT hdr10plus FROM streams WHERE part_id = ? AND is_external = 0", a.PartID), fc.stored);
    EXPECT_EQ(scalar("SELECT probe_version FROM parts WHERE id = ?", a.PartID), 3);
    EXPECT_EQ(scalar("SELECT duration_ms FROM parts WHERE id = ?", a.PartID), 60000);
    EXPECT_EQ(scalar("SELECT updated_at FROM items WHERE id = ?", a.ItemID), now());
    // The sidecar sits at index 1000 and the managed subtitle at 2000. A probe replaces the file's
    // own streams and must leave these two in place.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM streams WHERE part_id = ? AND stream_index IN (1000, 2000)", a.PartID), 2)
        << "sidecar and managed rows survive a re-probe";
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM chapters WHERE part_id = ?", a.PartID), 1);
  }
  auto done = store_->ProbeJobByPart(ctx_, a.PartID, 3);
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done) << "a part at the requested version is not due";

  // Replace-chapters with an empty list leaves the part without chapters.
  auto t2 = store_->BeginWrite(ctx_);
  ASSERT_TRUE(t2);
  mediafacts::MediaFacts empty;
  empty.ProbeVersion = 3;
  // The last argument is now true, so the empty chapter list counts as an answer and removes the
  // chapter that the rounds above kept.
  ASSERT_TRUE(store_->ApplyProbeTx(ctx_, *t2, **job, store::PartFile{{1, 2, 7, 42}, "/films/real"}, empty, true, true));
  ASSERT_TRUE(t2->Commit());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chapters WHERE part_id = ?", a.PartID), 0);
}

// Sidecars are numbered from 1000 and managed subtitles from 2000. The separate ranges let one
// kind be replaced without moving the indexes of the other, which users' selections refer to.
TEST_F(WritePathTest, SubtitleIndexRanges) {
  int64_t lib = library("movie", {"/m"});
  auto a = commitOne(lib, file("/m/a.mkv", "s1"));
  auto other = commitOne(lib, file("/m/b.mkv", "s2"));
  // The list is the complete new set, not an addition. An ASSERT inside works because the lambda
  // returns nothing, but it leaves the lambda alone, not the test.
  auto replaceSidecars = [&](const std::vector<ExternalSubtitle>& subs) {
    auto tx = store_->BeginWrite(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(store_->ReplaceExternalSubtitlesTx(ctx_, *tx, a.PartID, subs));
    ASSERT_TRUE(tx->Commit());
  };
  // The condition is pasted into the SQL text, so it takes fixed strings from this test; the part
  // id is bound as a value.
  auto indexes = [&](const char* where) {
    std::vector<int64_t> out;
    auto st = dbs_.catalogue->Query(
        ctx_, std::string("SELECT stream_index FROM streams WHERE part_id = ? AND ") + where + " ORDER BY stream_index",
        a.PartID);
    EXPECT_TRUE(st);
    if (st) {
      EXPECT_TRUE(st->Each([&](const db::Row& r) { out.push_back(r.Int64(0)); }));
    }
    return out;
  };
  auto managed = [&](const std::string& path, const std::string& lang = "en") {
    auto r = store_->AddManagedSubtitle(ctx_, a.PartID, {path, "subrip", lang, false, false, "opensubtitles"});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : -1;
  };

  replaceSidecars(
      {sidecar("/m/a.en.srt", "subrip", "en"), sidecar("/m/a.srt", "subrip", ""), sidecar("/m/a.de.ass", "ass", "de")});
  // Three sidecars get consecutive indexes from 1000, and the one without a language is numbered
  // like the others.
  EXPECT_EQ(indexes("source IS NULL AND is_external = 1"), (std::vector<int64_t>{1000, 1001, 1002}));
  EXPECT_EQ(managed("/assets/1.srt"), 2000);
  EXPECT_EQ(managed("/assets/2.srt"), 2001);
  replaceSidecars({sidecar("/m/a.fr.srt", "subrip", "fr")});
  // The numbering starts again with each replacement: three rows become one, and that one is at
  // 1000, not 1003.
  EXPECT_EQ(indexes("source IS NULL AND is_external = 1"), std::vector<int64_t>{1000});
  EXPECT_EQ(indexes("source IS NOT NULL"), (std::vector<int64_t>{2000, 2001})) << "sidecars never touch managed rows";

  auto byPart = store_->ExternalSubtitlesByPart(ctx_, lib);
  ASSERT_TRUE(byPart);
  // Holds an entry for the first part alone, because the second file has no external subtitles.
  ASSERT_EQ(byPart->size(), 1u);
  EXPECT_EQ(byPart->at(a.PartID).front().Path, "/m/a.fr.srt");
  replaceSidecars({sidecar("/m/a.srt", "subrip", "")});
  // A missing language is stored as NULL but comes back as an empty string, so callers never have
  // to deal with the NULL.
  EXPECT_EQ(text("SELECT language FROM streams WHERE part_id = ? AND stream_index = 1000", a.PartID), "<null>");
  byPart = store_->ExternalSubtitlesByPart(ctx_, lib);
  ASSERT_TRUE(byPart);
  EXPECT_EQ(byPart->at(a.PartID).front().Language, "");

  // Re-adding a file updates its row in place under its index.
  EXPECT_EQ(managed("/assets/1.srt", "fr"), 2000);
  EXPECT_EQ(text("SELECT language FROM streams WHERE part_id = ? AND stream_index = 2000", a.PartID), "fr");

  // Deletion clears the users' selections of that index only, and needs the owning item.
  exec("INSERT INTO user_item_state(principal_id, item_id, subtitle_stream_index, updated_at) VALUES ('u1', " +
       std::to_string(a.ItemID) + ", 2000, 1), ('u2', " + std::to_string(a.ItemID) + ", -1, 1), ('u3', " +
       std::to_string(a.ItemID) + ", 2001, 1)");
  struct Case {
    int64_t item;
    int64_t index;
    bool deleted;
  };
  // The first case names an item that does not own the part, the second a sidecar index, and both
  // are refused. A refusal is a successful call with Deleted false and an empty path, not an
  // error.
  const Case cases[] = {{other.ItemID, 2000, false}, {a.ItemID, 1000, false}, {a.ItemID, 2000, true}};
  for (const auto& c : cases) {
    auto d = store_->DeleteManagedSubtitle(ctx_, c.item, a.PartID, c.index);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->Deleted, c.deleted) << c.index;
    EXPECT_EQ(d->Path, c.deleted ? "/assets/1.srt" : "");
  }
  // The selection of 2000 was reset to NULL, which scalar reports as -1.
  EXPECT_EQ(scalar("SELECT subtitle_stream_index FROM user_item_state WHERE principal_id = 'u1'"), -1) << "NULL";
  // Here -1 is the stored value itself, which the deletion has not touched.
  EXPECT_EQ(scalar("SELECT subtitle_stream_index FROM user_item_state WHERE principal_id = 'u2'"), -1);
  EXPECT_EQ(scalar("SELECT subtitle_stream_index FROM user_item_state WHERE principal_id = 'u3'"), 2001);
  // Index 2000 is free again but is not filled: the next index follows the highest one left, 2001
  // + 1 = 2002.
  EXPECT_EQ(managed("/assets/3.srt"), 2002) << "indexes never move back";

  auto tx = store_->BeginWrite(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(store_->SetPartMovieHashTx(ctx_, *tx, a.PartID, "0123456789abcdef"));
  ASSERT_TRUE(tx->Commit());
  auto h = store_->PartMovieHash(ctx_, a.PartID);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "0123456789abcdef");
  // An unknown part gives an empty hash with a successful result, so an empty string does not
  // prove that the part exists. PartExists answers that question.
  h = store_->PartMovieHash(ctx_, 99999);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "");
  auto exists = store_->PartExists(ctx_, 99999);
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
}

// Adding a managed subtitle runs its insert once: a row deleted right after the insert (here
// by a trigger, standing in for a concurrent deletion) must not be written again.
TEST_F(WritePathTest, ManagedSubtitleIsInsertedOnce) {
  int64_t lib = library("movie", {"/m"});
  auto a = commitOne(lib, file("/m/a.mkv", "once"));
  // Keeps a record of each insert that outlives the deleted row, so a second attempt can be
  // counted.
  exec("CREATE TABLE managed_inserts(stream_id INTEGER)");
  // Fires for the source "vanishing" alone, so the ordinary addition further down keeps its row.
  exec(
      "CREATE TRIGGER vanish AFTER INSERT ON streams WHEN new.source = 'vanishing' BEGIN"
      " INSERT INTO managed_inserts VALUES (new.id); DELETE FROM streams WHERE id = new.id; END");
  auto index = store_->AddManagedSubtitle(ctx_, a.PartID, {"/assets/x.srt", "subrip", "en", false, false, "vanishing"});
  ASSERT_TRUE(index) << index.error().Message();
  // The row is already gone when the insert statement ends, so the index cannot be found by
  // reading the row back afterwards; the call must still report it.
  EXPECT_EQ(*index, 2000);
  // Repeating the insert because the row seems to be missing would leave 2 entries here.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM managed_inserts"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM streams WHERE part_id = ?", a.PartID), 0);

  // The row of an ordinary addition is committed when the call returns: a connection of its
  // own sees it.
  ASSERT_TRUE(
      store_->AddManagedSubtitle(ctx_, a.PartID, {"/assets/y.srt", "subrip", "en", false, false, "opensubtitles"}));
  // Opens the same database file through a separate pool. Another connection does not see
  // uncommitted changes, so finding the row proves that the commit took place.
  auto other = db::Pool::Open(dbs_.catalogue->Path());
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(count(**other, "SELECT COUNT(*) FROM streams WHERE source = 'opensubtitles'"), 1);
}

// Deleting managed subtitles while another writer keeps committing never fails on a stale
// read: the deletion looks its row up inside a transaction that already holds the write lock.
TEST_F(WritePathTest, ManagedSubtitleDeletionBesideAnotherWriter) {
  int64_t lib = library("movie", {"/m"});
  auto a = commitOne(lib, file("/m/a.mkv", "busy"));
  std::atomic<bool> done{false};
  // Commits in a tight loop until told to stop, cycling the selection through 0 to 3. Its results
  // are ignored because it is there to compete for the write lock.
  std::thread writer([&] {
    for (int64_t i = 0; !done; ++i) (void)store_->SetAudioSelection(ctx_, "u1", a.ItemID, i % 4);
  });
  // Failed deletions are counted and the first message is kept, so one failure does not end the
  // run and the final check can say how many there were and why.
  int failures = 0;
  std::string firstError;
  // With a pause of 300 microseconds per round, the 300 rounds leave the other writer at least 90
  // milliseconds in total to get in between.
  for (int i = 0; i < 300; ++i) {
    auto index =
        store_->AddManagedSubtitle(ctx_, a.PartID, {"/assets/s.srt", "subrip", "en", false, false, "opensubtitles"});
    ASSERT_TRUE(index) << index.error().Message();
    // A pause lets the other writer take the lock between the two calls.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    auto d = store_->DeleteManagedSubtitle(ctx_, a.ItemID, a.PartID, *index);
    // Nothing else deletes subtitles here, so a call that works but finds no row counts as a
    // failure just like an error.
    if (!d || !d->Deleted) {
      if (firstError.empty()) firstError = d ? "not deleted" : d.error().Message();
      ++failures;
    }
  }
  // Has to come before the join, since the writer loops until it sees the flag.
  done = true;
  writer.join();
  EXPECT_EQ(failures, 0) << firstError;
}

TEST_F(WritePathTest, ScanRunOutcomes) {
  // A context that is really cancelled supplies the error for the second case, so its type and
  // text are the ones a stopped scan would report.
  base::Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  struct Case {
    const char* name;
    std::optional<base::Error> outcome;
    const char* status;
    const char* error;
  };
  // The status depends on the kind of error and not on its text: the wrapped deadline still counts
  // as cancelled and keeps its prefix in the stored message. An error without text is still a
  // failure, but its message is stored as NULL.
  const Case cases[] = {
      {"success", std::nullopt, "done", nullptr},
      {"cancelled", cancelled.Err(), "cancelled", "context canceled"},
      {"wrapped deadline", base::Error::Of(base::ErrDeadlineExceeded).Wrap("probe"), "cancelled",
       "probe: context deadline exceeded"},
      {"failed", base::Error("walk: permission denied"), "failed", "walk: permission denied"},
      {"failed without text", base::Error(""), "failed", nullptr},
  };
  // No library with this id is created; the runs are written to and read from the stats database.
  int64_t lib = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This step and the 500 before the finish put consecutive finish times 1500 apart, which the
    // check on the last finished run relies on.
    clock_ += 1000;
    auto id = store_->StartScanRun(ctx_, lib);
    ASSERT_TRUE(id) << id.error().Message();
    clock_ += 500;
    // The five counts all differ, so swapped arguments would show: the first must land in
    // files_seen and the last in items_removed.
    ASSERT_TRUE(store_->FinishScanRun(ctx_.WithoutCancel(), *id, 10, 9, 3, 2, 1, c.outcome));
    auto st = dbs_.stats->Query(
        ctx_, "SELECT status, error, finished_at, files_seen, items_removed FROM scan_runs WHERE id = ?", *id);
    ASSERT_TRUE(st);
    auto one = st->One([&](const db::Row& r) {
      EXPECT_EQ(r.Text(0), c.status);
      // A null expectation stands for a NULL column, which is not the same as an empty message.
      EXPECT_EQ(r.OptText(1), c.error ? std::optional<std::string>(c.error) : std::nullopt);
      EXPECT_EQ(r.Int64(2), now());
      EXPECT_EQ(r.Int64(3), 10);
      EXPECT_EQ(r.Int64(4), 1);
    });
    ASSERT_TRUE(one && *one);
  }
  // The newest finished run counts "done" and "cancelled" runs only.
  auto last = store_->LastFinishedScan(ctx_, lib);
  ASSERT_TRUE(last);
  // Of the five runs the last two failed, so the third is the newest that counts. It finished two
  // runs before now, that is 2 * 1500 = 3000 earlier.
  EXPECT_EQ(*last, now() - 2 * 1500) << "the second cancelled run";
  auto none = store_->LastFinishedScan(ctx_, lib + 1);
  ASSERT_TRUE(none);
  // A library without runs gives 0 and no error, so 0 means that no scan has finished.
  EXPECT_EQ(*none, 0);
}

}  // namespace
}  // namespace orvo::store
