/*
 * Builds a small catalogue of films and episodes and checks the store calls that plan and record
 * the analysis of their parts. A ledger row per part and kind says what was done, and the planning
 * queries read it to decide which parts still need work. Other cases cover what an analysis leaves
 * behind: markers, chapters and preview manifests, which are replaced as a whole for a part. All
 * cases share the rows written in SetUp, so the ids in the expectations refer to that data.
 */
#include "store/analysis_planning.h"
#include "store/analysis_rows.h"
#include "store/probed_file.h"
#include "store_fixture.h"

namespace orvo::store {
namespace {

// The clock starts here, so ledger rows written by the tests carry this time unless a test moves
// it. Retry cutoffs are given relative to it.
constexpr int64_t kNow = 100'000;

// Library 1 (films): film 1 "Film" (1999, part 1001), film 2 "Bare" (no year, parts 1002 and
// 1003 in two media rows), soft-deleted film 3 (part 1004). Library 2: show 10 "Show" with
// season 11 (number 1) and soft-deleted season 12 (number 0, specials); episodes 13 (S1E2,
// part 1013), 14 (S1E1, parts 1014 and 1015 in two media rows), 15 (season 1, no number,
// part 1016), 16 (S0E1, part 1017). Items were added in id order, episodes 13 and 14 together.
class AnalysisTest : public StoreTest {
 protected:
  // The base set-up has to run first, as the clock, exec and store_ used here come from that
  // fixture.
  void SetUp() override {
    StoreTest::SetUp();
    clock_ = kNow;
    // Each table refers to the one before it, so the order of the inserts matters. Past item 14
    // the part numbers no longer follow the item ids: item 15 has part 1016 and item 16 has part
    // 1017. Part 1002 has no duration, which a later test relies on.
    exec(R"(
      INSERT INTO libraries(id, type, title, created_at, updated_at) VALUES (1, 'movie', 'F', 1, 1), (2, 'show', 'S', 1, 1);
      INSERT INTO items(id, library_id, metadata_type, parent_id, guid, title, sort_title, year, idx, added_at,
                        updated_at, deleted_at) VALUES
        (1, 1, 'movie', NULL, 'g1', 'Film', 'Film', 1999, NULL, 10, 1, NULL),
        (2, 1, 'movie', NULL, 'g2', 'Bare', 'Bare', NULL, NULL, 20, 1, NULL),
        (3, 1, 'movie', NULL, 'g3', 'Gone', 'Gone', NULL, NULL, 30, 1, 99),
        (10, 2, 'show', NULL, 'g10', 'Show', 'Show', NULL, NULL, 5, 1, NULL),
        (11, 2, 'season', 10, 'g11', 'Season 1', 'Season 1', NULL, 1, 5, 1, NULL),
        (12, 2, 'season', 10, 'g12', 'Specials', 'Specials', NULL, 0, 5, 1, 99),
        (13, 2, 'episode', 11, 'g13', 'Two', 'Two', NULL, 2, 40, 1, NULL),
        (14, 2, 'episode', 11, 'g14', 'One', 'One', NULL, 1, 40, 1, NULL),
        (15, 2, 'episode', 11, 'g15', 'Unnumbered', 'Unnumbered', NULL, NULL, 50, 1, NULL),
        (16, 2, 'episode', 12, 'g16', 'Special', 'Special', NULL, 1, 60, 1, NULL);
      INSERT INTO media(id, item_id, duration_ms) VALUES
        (101, 1, 1000), (102, 2, 1000), (103, 2, 1000), (104, 3, 1000),
        (113, 13, 1000), (114, 14, 1000), (115, 14, 1000), (116, 15, 1000), (117, 16, 1000);
      INSERT INTO parts(id, media_id, path, size_bytes, mtime_ns, duration_ms, content_hash) VALUES
        (1001, 101, '/m/film.mkv', 1, 1, 7200000, 'h1001'), (1002, 102, '/m/bare.mkv', 1, 1, NULL, 'h1002'),
        (1003, 103, '/m/bare2.mkv', 1, 1, 1, 'h1003'), (1004, 104, '/m/gone.mkv', 1, 1, 1, 'h1004'),
        (1013, 113, '/s/e2.mkv', 1, 1, 1, 'h1013'), (1014, 114, '/s/e1.mkv', 1, 1, 1, 'h1014'),
        (1015, 115, '/s/e1b.mkv', 1, 1, 1, 'h1015'), (1016, 116, '/s/ex.mkv', 1, 1, 1, 'h1016'),
        (1017, 117, '/s/s0e1.mkv', 1, 1, 1, 'h1017');
    )");
  }
  // Runs the list and the count with the same filters and requires them to agree, so the two
  // queries cannot drift apart unnoticed. The comparison is left out when the limit cuts the list,
  // as with 3 of 8 parts. After an error the test is marked as failed and gets an empty list.
  std::vector<PartRef> need(const std::string& kind, bool episodesOnly = false, int limit = 100,
                            int64_t retryBefore = kNow, int bound = 5, int version = 1, const std::string& hash = "h") {
    auto got = store_->PartsNeedingAnalysis(ctx_, kind, version, hash, episodesOnly, retryBefore, bound, limit);
    EXPECT_TRUE(got) << got.error().Message();
    auto n = store_->CountPartsNeedingAnalysis(ctx_, kind, version, hash, episodesOnly, retryBefore, bound);
    EXPECT_TRUE(n) << n.error().Message();
    if (got && n && limit >= *n) {
      EXPECT_EQ(static_cast<int64_t>(got->size()), *n);
    }
    return got ? *got : std::vector<PartRef>{};
  }
  // Keeps the order of the refs, so comparing the result with a list of ids checks the sorting as
  // well.
  static std::vector<int64_t> parts(const std::vector<PartRef>& refs) {
    std::vector<int64_t> out;
    for (const auto& r : refs) out.push_back(r.PartID);
    return out;
  }
  // Records one result at the present clock time. Calling it again with "failed" for the same part
  // and kind raises the attempt count, which the retry test uses to build up failures.
  void outcome(int64_t part, const std::string& kind, const std::string& status, int version = 1,
               const std::string& hash = "h") {
    auto r = store_->SetPartAnalysis(ctx_, part, kind, version, hash, status, "");
    ASSERT_TRUE(r) << r.error().Message();
  }
  // Writes straight to the table and not through ReplaceMarkers, so a test can set up manual and
  // detector rows side by side. Each span is 100 ms long.
  void marker(int64_t part, const std::string& type, int64_t start, bool final,
              const std::string& source = "chromaprint") {
    exec("INSERT INTO markers(part_id, type, start_ms, end_ms, final, source, version, created_at) VALUES (" +
         std::to_string(part) + ", '" + type + "', " + std::to_string(start) + ", " + std::to_string(start + 100) +
         ", " + (final ? "1" : "0") + ", '" + source + "', 1, 1)");
  }
};

// Every live film and episode part, items added last first, parts of one item in id order.
const std::vector<int64_t> kAllLive = {1017, 1016, 1013, 1014, 1015, 1002, 1003, 1001};

// The ledger is empty here. Items 13 and 14 were added together, and the tie goes by item id: 1013
// comes before 1014 although it is the later episode. A limit takes the head of this order, and a
// limit of 0 gives nothing.
TEST_F(AnalysisTest, PartsWithoutALedgerRowNeedWork) {
  EXPECT_EQ(parts(need("previews")), kAllLive);
  EXPECT_EQ(parts(need("previews", false, 3)), (std::vector<int64_t>{1017, 1016, 1013}));
  EXPECT_TRUE(need("previews", false, 0).empty());
}

TEST_F(AnalysisTest, LedgerDecidesWhatIsNeeded) {
  outcome(1001, "previews", "ok");
  outcome(1002, "previews", "skipped");
  outcome(1003, "previews", "ok", 1, "other");  // parameters changed since
  outcome(1013, "chapters", "ok");              // another kind
  auto got = parts(need("previews"));
  // 1001 and 1002 are left out, since "skipped" settles a part just as "ok" does. 1003 is back
  // because its row has the hash "other" and not "h", and 1013 stays because its row is for
  // chapters.
  EXPECT_EQ(got, (std::vector<int64_t>{1017, 1016, 1013, 1014, 1015, 1003}));
  // A new algorithm version wants every part again.
  EXPECT_EQ(parts(need("previews", false, 100, kNow, 5, 2)), kAllLive);
}

// A failed part is chosen again when its last attempt lies strictly before the cutoff and its
// failures are below the bound. The rows are written at kNow, so a cutoff of kNow + 1 lets them
// through and kNow does not. With a bound of 5, four failures still pass and five do not.
TEST_F(AnalysisTest, FailuresAreRetriedUnderBoundAndBackOff) {
  struct {
    int failures;
    int64_t retryBefore;
    bool want;
  } cases[] = {
      {2, kNow + 1, true},   // back-off over
      {2, kNow, false},      // failed at the cutoff: still waiting
      {5, kNow + 1, false},  // bound reached
      {4, kNow + 1, true},
  };
  for (const auto& c : cases) {
    // Attempts add up over calls, so each case has to begin without a ledger row; otherwise the
    // second case would start with two failures already counted.
    ASSERT_TRUE(store_->ClearPartAnalysis(ctx_, 1001, {"credits"}));
    for (int i = 0; i < c.failures; ++i) outcome(1001, "credits", "failed");
    auto got = parts(need("credits", false, 100, c.retryBefore, 5));
    bool selected = std::find(got.begin(), got.end(), 1001) != got.end();
    EXPECT_EQ(selected, c.want) << c.failures << " failures, retry before " << c.retryBefore;
  }
  // A bound reached is lifted by a new version.
  EXPECT_EQ(parts(need("credits", false, 100, kNow + 1, 5, 2)), kAllLive);
}

TEST_F(AnalysisTest, EpisodesOnlyKeepsNumberedEpisodesOfRealSeasons) {
  // Films drop out, 1016 has no episode number, and 1017 belongs to season 0. Both versions of
  // episode 14 stay, as the filter looks at the episode and not at the file.
  EXPECT_EQ(parts(need("intro", true)), (std::vector<int64_t>{1013, 1014, 1015}));
}

TEST_F(AnalysisTest, SoftDeletedItemsNeedNothing) {
  auto got = parts(need("previews"));
  // Part 1004 still has its media and part rows; deleted_at on film 3 is what keeps it out.
  EXPECT_EQ(std::find(got.begin(), got.end(), 1004), got.end());
}

TEST_F(AnalysisTest, SeasonPartRefsTakeTheFirstVersion) {
  auto refs = store_->SeasonPartRefs(ctx_, 11);
  ASSERT_TRUE(refs);
  // Ordered by episode number, so 1014 comes before 1013. Episode 14 has a second version, 1015,
  // which is left out, and so is 1016 with no episode number.
  ASSERT_EQ(parts(*refs), (std::vector<int64_t>{1014, 1013}));
  EXPECT_EQ((*refs)[0].Title, "Show S01E01");
  EXPECT_EQ((*refs)[1].Title, "Show S01E02");
  EXPECT_EQ((*refs)[1].SeasonID, 11);
  EXPECT_EQ((*refs)[1].SeasonIdx, 1);
  EXPECT_EQ((*refs)[1].EpisodeIdx, 2);
  EXPECT_EQ((*refs)[1].LibraryID, 2);
  EXPECT_TRUE((*refs)[1].Episode);
}

TEST_F(AnalysisTest, PartsUnderItem) {
  auto show = store_->PartsUnderItem(ctx_, 10);
  ASSERT_TRUE(show);
  // Through the soft-deleted specials season too; by season, episode, item and part.
  EXPECT_EQ(parts(*show), (std::vector<int64_t>{1017, 1016, 1014, 1015, 1013}));
  EXPECT_EQ((*show)[0].Title, "Show S00E01");
  // A missing episode number is shown as E00 and sorts before episode 1, which puts 1016 ahead of
  // 1014.
  EXPECT_EQ((*show)[1].Title, "Show S01E00");

  auto film = store_->PartsUnderItem(ctx_, 2);
  ASSERT_TRUE(film);
  EXPECT_EQ(parts(*film), (std::vector<int64_t>{1002, 1003}));
  // Asking for a soft-deleted item is no error; it just has no parts.
  auto gone = store_->PartsUnderItem(ctx_, 3);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->empty());
}

TEST_F(AnalysisTest, PartRefTitles) {
  struct {
    int64_t part;
    std::optional<std::string> title;
  } cases[] = {
      {1001, "Film (1999)"}, {1002, "Bare"}, {1013, "Show S01E02"}, {1004, std::nullopt}, {9999, std::nullopt}};
  // A deleted film's part (1004) and an unknown id (9999) look the same to the caller: the call
  // succeeds and holds no ref. SeasonID is 0 for a film.
  for (const auto& c : cases) {
    auto ref = store_->PartRefByID(ctx_, c.part);
    ASSERT_TRUE(ref) << ref.error().Message();
    ASSERT_EQ(ref->has_value(), c.title.has_value()) << c.part;
    if (*ref) {
      EXPECT_EQ((*ref)->Title, *c.title);
      EXPECT_EQ((*ref)->SeasonID, (*ref)->Episode ? 11 : 0);
    }
  }
}

TEST_F(AnalysisTest, AnalysisPartFacts) {
  // Streams as (index, type, codec, default, attached picture); -1 audio when none.
  struct {
    const char* name;
    const char* streams;
    // The position among the audio streams alone, counted from 0, and not the stream index. In
    // DefaultAudioWins the default is stream 3, the second of three audio streams, so the answer
    // is 1.
    int wantAudio;
  } cases[] = {
      {"DefaultAudioWins",
       "(0, 'video', 'mjpeg', 0, 1), (1, 'video', 'hevc', 0, 0), (2, 'audio', 'eng', 0, 0),"
       " (3, 'audio', 'fre', 1, 0), (4, 'audio', 'ger', 0, 0), (5, 'subtitle', 'srt', 1, 0)",
       1},
      {"FirstAudioWithoutDefault", "(1, 'video', 'hevc', 0, 0), (2, 'audio', 'eng', 0, 0), (3, 'audio', 'fre', 0, 0)",
       0},
      {"FirstDefaultStays",
       "(1, 'video', 'hevc', 0, 0), (2, 'audio', 'a', 0, 0), (3, 'audio', 'b', 1, 0), (4, 'audio', 'c', 1, 0)", 1},
      {"NoAudio", "(1, 'video', 'hevc', 0, 0)", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM streams");
    // SQLite names the columns of a bare VALUES list column1, column2 and so on, which lets the
    // SELECT put part 1001 in front of every tuple.
    exec(std::string("INSERT INTO streams(part_id, stream_index, type, codec, is_default, attached_pic)"
                     " SELECT 1001, column1, column2, column3, column4, column5 FROM (VALUES ") +
         c.streams + ")");
    // Only the hevc row gets these values. Finding them in the result shows that the attached
    // picture at index 0 was passed over as the video stream.
    exec("UPDATE streams SET profile = 'Main 10', bit_depth = 10, color_transfer = 'smpte2084' WHERE codec = 'hevc'");
    // Sidecar files are not embedded streams, nor are the streams of another part.
    exec(
        "INSERT INTO streams(part_id, stream_index, type, codec, is_default, is_external) VALUES"
        " (1001, 1000, 'audio', 'aac', 1, 1)");
    // This row and the sidecar are both default audio. If either were counted, NoAudio would give
    // 0 instead of -1.
    exec("INSERT INTO streams(part_id, stream_index, type, codec, is_default) VALUES (1003, 0, 'audio', 'aac', 1)");
    auto a = store_->AnalysisPartByID(ctx_, 1001);
    ASSERT_TRUE(a) << a.error().Message();
    // The outer result tells of a failed query, the inner one whether the part was found, so both
    // are checked before use.
    ASSERT_TRUE(*a);
    EXPECT_EQ((*a)->AudioRelIndex, c.wantAudio);
    EXPECT_EQ((*a)->VideoCodec, "hevc");
    EXPECT_EQ((*a)->VideoProfile, "Main 10");
    EXPECT_EQ((*a)->BitDepth, 10);
    EXPECT_EQ((*a)->ColorTransfer, "smpte2084");
    EXPECT_EQ((*a)->Path, "/m/film.mkv");
    EXPECT_EQ((*a)->DurationMs, 7200000);
    EXPECT_EQ((*a)->ContentHash, "h1001");
    EXPECT_EQ((*a)->Title, "Film (1999)");
  }
  auto bare = store_->AnalysisPartByID(ctx_, 1002);
  ASSERT_TRUE(bare && *bare);
  // A NULL duration is read as 0, and a part without stream rows has an empty codec and no audio
  // index.
  EXPECT_EQ((*bare)->DurationMs, 0);
  EXPECT_EQ((*bare)->VideoCodec, "");
  EXPECT_EQ((*bare)->AudioRelIndex, -1);
  auto gone = store_->AnalysisPartByID(ctx_, 1004);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(AnalysisTest, ReplaceMarkersKeepsManualRows) {
  marker(1001, "credits", 500, false, "manual");
  marker(1001, "credits", 600, false);
  marker(1001, "credits", 700, true);
  marker(1001, "intro", 10, false);
  // The id 77 and part 5 set below do not reach the table either: the row gets an id of its own
  // and the part named in the call.
  MarkerRow m;
  m.ID = 77;
  m.PartID = 5;
  m.Type = "intro";  // ignored: the argument names the type
  m.StartMs = 800;
  m.EndMs = 900;
  m.Final = true;
  m.Source = "blackframe";
  m.Version = 2;
  ASSERT_TRUE(store_->ReplaceMarkers(ctx_, 1001, "credits", {m}));
  auto got = store_->MarkersForPart(ctx_, 1001);
  ASSERT_TRUE(got);
  // The detector credits at 600 and 700 are gone, the final one included. Left are the intro at
  // 10, the manual row at 500 and the new one at 800.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Type, "intro");
  EXPECT_EQ((*got)[1].Source, "manual");
  const auto& added = (*got)[2];
  EXPECT_EQ(added.PartID, 1001);
  EXPECT_EQ(added.Type, "credits");
  EXPECT_EQ(added.StartMs, 800);
  EXPECT_EQ(added.EndMs, 900);
  EXPECT_TRUE(added.Final);
  EXPECT_EQ(added.Source, "blackframe");
  EXPECT_EQ(added.Version, 2);
  EXPECT_EQ(added.CreatedAt, kNow);
  EXPECT_NE(added.ID, 77);

  // An empty list drops the detector rows only.
  ASSERT_TRUE(store_->ReplaceMarkers(ctx_, 1001, "credits", {}));
  got = store_->MarkersForPart(ctx_, 1001);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1].Source, "manual");

  // A refused row rolls the whole replacement back.
  m.Source = "guess";
  // The table refuses the source "guess". The intro at 10 has to survive, so its removal must not
  // outlast the failed insert.
  auto bad = store_->ReplaceMarkers(ctx_, 1001, "intro", {m});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(db::IsConstraint(bad.error()));
  got = store_->MarkersForPart(ctx_, 1001);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2u);
}

// The answer comes from one part only: the preferred one if it has credits, otherwise the lowest
// part id that does. First is the earliest start. Final is the latest start among the flagged
// spans, or among all spans if none is flagged. In FinalFlagWins the starts are 5000, 7000 and
// 9000, and 7000 wins because 9000 has no flag.
TEST_F(AnalysisTest, CreditsMarkersForItem) {
  struct Span {
    int64_t part, start;
    bool final;
  };
  struct {
    const char* name;
    std::vector<Span> spans;
    int64_t preferred;
    int64_t wantFirst, wantFinal;  // -1: none
  } cases[] = {
      {"FinalFlagWins", {{1002, 5000, true}, {1002, 9000, false}, {1002, 7000, true}}, 1002, 5000, 7000},
      {"LatestWithoutFlag", {{1002, 5000, false}, {1002, 9000, false}}, 1002, 5000, 9000},
      {"PreferredPartWithoutCreditsFallsBack", {{1003, 300, false}, {1003, 400, true}}, 1002, 300, 400},
      {"PreferredPartFirst", {{1002, 100, false}, {1003, 50, false}}, 1003, 50, 50},
      {"LowestOtherPart", {{1003, 50, false}, {1002, 100, false}}, 9999, 100, 100},
      {"None", {}, 1002, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM markers");
    marker(1002, "intro", 1, false);  // never a credits span
    for (const auto& s : c.spans) marker(s.part, "credits", s.start, s.final);
    // Item 2 owns parts 1002 and 1003. The preferred id 9999 belongs to neither, so that case
    // falls back to 1002 with its start at 100.
    auto got = store_->CreditsMarkersForItem(ctx_, 2, c.preferred);
    ASSERT_TRUE(got) << got.error().Message();
    // A single span serves as both First and Final, as in PreferredPartFirst, where both are 50.
    EXPECT_EQ(got->First ? got->First->StartMs : -1, c.wantFirst);
    EXPECT_EQ(got->Final ? got->Final->StartMs : -1, c.wantFinal);
  }
}

TEST_F(AnalysisTest, Chapters) {
  ASSERT_TRUE(store_->ReplaceChapters(ctx_, 1001, {{1, 100, 200, "B"}, {0, 0, 100, ""}, {2, 200, 300, "C"}}));
  // Chapters are passed out of order and read back by index. The earlier list had three, so a
  // count of two shows that "C" did not stay behind.
  ASSERT_TRUE(store_->ReplaceChapters(ctx_, 1001, {{1, 50, 300, "Only"}, {0, 0, 50, "Intro"}}));
  auto got = store_->ChaptersForPart(ctx_, 1001);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Title, "Intro");
  EXPECT_EQ((*got)[1].StartMs, 50);
  EXPECT_EQ((*got)[1].EndMs, 300);
  ASSERT_TRUE(store_->ReplaceChapters(ctx_, 1001, {}));
  got = store_->ChaptersForPart(ctx_, 1001);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST_F(AnalysisTest, PreviewManifest) {
  auto none = store_->PreviewsForPart(ctx_, 1001);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(store_->SetPreviews(ctx_, PreviewsRow{1001, 2000, 320, 180, 10, 10, 57, 11}));
  PreviewsRow next{1001, 5000, 240, 136, 8, 6, 20, 12};
  // The second call for the same part overwrites the manifest. Apart from the part id every value
  // differs from the first row, so a column missed by the update would show up in the comparison.
  ASSERT_TRUE(store_->SetPreviews(ctx_, next));
  auto got = store_->PreviewsForPart(ctx_, 1001);
  ASSERT_TRUE(got && *got);
  const auto& p = **got;
  EXPECT_EQ(std::tie(p.PartID, p.IntervalMs, p.Width, p.Height, p.TileCols, p.TileRows, p.Count, p.GeneratedAt),
            std::tie(next.PartID, next.IntervalMs, next.Width, next.Height, next.TileCols, next.TileRows, next.Count,
                     next.GeneratedAt));
  ASSERT_TRUE(store_->DeletePreviews(ctx_, 1001));
  got = store_->PreviewsForPart(ctx_, 1001);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST_F(AnalysisTest, LedgerAttempts) {
  auto missing = store_->PartAnalysis(ctx_, 1001, "intro");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  struct {
    const char* status;
    int wantAttempts;
  } steps[] = {{"failed", 1}, {"failed", 2}, {"failed", 3}, {"skipped", 0}, {"failed", 1}, {"ok", 0}};
  // Attempts count failures in a row: after three of them "skipped" sets the count to 0, and the
  // next failure starts again at 1.
  for (const auto& s : steps) {
    // Moving the clock before each step gives every write its own time, so DoneAt shows that the
    // row was written anew.
    clock_ = clock_ + 1;
    ASSERT_TRUE(store_->SetPartAnalysis(ctx_, 1001, "intro", 3, "p", s.status, "why"));
    auto row = store_->PartAnalysis(ctx_, 1001, "intro");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->Attempts, s.wantAttempts) << "after " << s.status;
    EXPECT_EQ((*row)->Status, s.status);
    EXPECT_EQ((*row)->DoneAt, clock_.load());
    EXPECT_EQ((*row)->Version, 3);
    EXPECT_EQ((*row)->ParamsHash, "p");
    EXPECT_EQ((*row)->Detail, "why");
  }
  // A status outside the known set is refused with an error.
  auto bad = store_->SetPartAnalysis(ctx_, 1001, "intro", 3, "p", "maybe", "");
  EXPECT_FALSE(bad);

  outcome(1001, "chapters", "ok");
  outcome(1001, "previews", "ok");
  // Only the kinds named are cleared, so of the three rows for this part the one for previews is
  // left.
  ASSERT_TRUE(store_->ClearPartAnalysis(ctx_, 1001, {"intro", "chapters"}));
  EXPECT_EQ(count(*dbs_.catalogue, "SELECT COUNT(*) FROM part_analysis WHERE part_id = 1001"), 1);
}

}  // namespace
}  // namespace orvo::store
