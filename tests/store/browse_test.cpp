// Browse filters, sort orders, the letter index and facets over a small catalogue.
#include <gmock/gmock.h>

#include <algorithm>

#include "reads_fixture.h"
#include "store/browse_filter.h"

namespace orvo::store {
namespace {

using ::testing::HasSubstr;

// Renders bound values as text so that one comparison covers a list mixing integers and strings. A
// value of another kind becomes "?", which keeps the list's length and positions. The number 7 and
// the string "7" come out alike, so the comparisons check values and order, not types.
std::vector<std::string> valueTexts(const db::Values& vs) {
  std::vector<std::string> out;
  for (const auto& v : vs) {
    if (auto* i = std::get_if<int64_t>(&v)) out.push_back(std::to_string(*i));
    else if (auto* s = std::get_if<std::string>(&v)) out.push_back(*s);
    else out.push_back("?");
  }
  return out;
}

// Counts the placeholders in an SQL text. Placeholders are filled by position, so their number has
// to equal the number of bound values.
int countMarks(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '?')); }

TEST(BrowseSQL, ConditionsAndTheirValues) {
  auto none = browseWhere(7, std::nullopt, nullptr, "p");
  EXPECT_EQ(none.text, " i.library_id = ? AND i.deleted_at IS NULL AND i.parent_id IS NULL");
  EXPECT_EQ(valueTexts(none.values), (std::vector<std::string>{"7"}));

  // The slice narrows the library condition and does not replace it: 7 is bound once for
  // library_id = ? and again within IN (?,?), hence "7", "3", "7".
  auto sliced = browseWhere(7, std::vector<int64_t>{3, 7}, nullptr, "p");
  EXPECT_EQ(sliced.text, none.text + " AND i.library_id IN (?,?)");
  EXPECT_EQ(valueTexts(sliced.values), (std::vector<std::string>{"7", "3", "7"}));
  // An empty list is not the same as nullopt. Nullopt adds no condition, while an empty list
  // admits no library, so the condition becomes the constant 1 = 0.
  EXPECT_EQ(browseWhere(7, std::vector<int64_t>{}, nullptr, "p").text, none.text + " AND 1 = 0");

  ItemFilter f;
  // false is a condition of its own, unlike an unset field. Each of the two conditions looks at
  // one viewer's state and binds "p" once, which gives two values.
  f.Watched = false;
  f.InProgress = true;
  auto w = filterSQL(&f, "p");
  EXPECT_EQ(valueTexts(w.values), (std::vector<std::string>{"p", "p"}));
  EXPECT_LT(w.text.find("watched = 1"), w.text.find("view_offset_ms > 0"));

  ItemFilter g;
  g.Genres = {"Action", "Drama"};
  g.Years = {1999};
  g.Query = " 50%_off\\ ";
  g.QueryFolded = "50%_off\\";
  auto gs = filterSQL(&g, "p");
  EXPECT_THAT(gs.text, HasSubstr("t.name IN (?,?)"));
  EXPECT_EQ(valueTexts(gs.values),
            (std::vector<std::string>{"Action", "Drama", "1999", "%50\\%\\_off\\\\%", "%50\\%\\_off\\\\%"}));
  EXPECT_EQ(countMarks(gs.text), static_cast<int>(gs.values.size()));

  ItemFilter blank;
  // Both strings hold nothing but white space, so the filter adds no text. A trim that knew ASCII
  // spaces alone would leave the second one standing.
  for (std::string q : {" \t ", "\xE3\x80\x80 \xC2\xA0\n"}) {  // ideographic and no-break spaces too
    blank.Query = q;
    EXPECT_EQ(filterSQL(&blank, "p").text, "") << q;
  }

  // Request values never reach the text.
  ItemFilter hostile;
  hostile.Genres = {"x') OR 1=1 --"};
  hostile.Resolutions = {"4k'; DROP TABLE items; --"};
  hostile.Query = "'; DROP TABLE items; --";
  auto hs = filterSQL(&hostile, "p");
  EXPECT_EQ(hs.text.find("DROP"), std::string::npos);
  EXPECT_EQ(countMarks(hs.text), static_cast<int>(hs.values.size()));

  // An unknown key falls back on title order. The id comes last as a tie-break: without it, items
  // of equal sort title could change places between pages.
  EXPECT_EQ(orderSQL({"bogus", false, 0}, "movie", "p").text, "i.sort_title ASC, i.id ASC");
}

// Lets SQLite reach the same answer in two ways. The reference spells the limits out over
// resLinesSQL, and resBucketSQL has to agree with it for every pair of a width and a height from
// one list.
TEST_F(ReadsTest, ResolutionBucketsAgreeWithTheLines) {
  // Every width and height around each edge of the lines table, and odd values (none, zero,
  // negative, fractional, text): the bucket equals the bucket of the lines.
  const std::string sizes =
      "(NULL), (-1), (0), (1), (143), (144), (145), (256), (257), (360), (426), (427), (540), (544), (576), (577),"
      " (640), (682), (683), (719), (720), (721), (800), (854), (962), (963), (1024), (1079), (1080), (1280),"
      " (1281), (1440), (1441), (1920), (1999), (2000), (2160), (2560), (2561), (3072), (3840), (4096), (4097),"
      " (4319), (4320), (6144), (8192), (8193), (10000), (719.5), ('x')";
  const std::string lines = resLinesSQL("m");
  // The NULL test comes first because NULL >= 4320 is neither true nor false in SQL, so an unknown
  // size would otherwise drop through to ELSE and count as 'sd'. The limits then go from high to
  // low, as the first match wins: 2000 lines give '4k' and 1999 give '1080p'.
  const std::string reference = "(CASE WHEN " + lines + " IS NULL THEN NULL WHEN " + lines +
                                " >= 4320 THEN '8k' WHEN " + lines + " >= 2000 THEN '4k' WHEN " + lines +
                                " >= 1080 THEN '1080p' WHEN " + lines + " >= 720 THEN '720p' ELSE 'sd' END)";
  const std::string grid = "WITH w(v) AS (VALUES " + sizes + "), h(v) AS (VALUES " + sizes +
                           "), m(width, height) AS (SELECT w.v, h.v FROM w, h) ";
  // The list has 51 entries, so the grid has 2601 rows. This guards the next check, which would
  // also count 0 on an empty grid.
  EXPECT_EQ(scalar(grid + "SELECT COUNT(*) FROM m"), 51 * 51);
  // IS NOT treats NULL as a value, so NULL against 'sd' counts as a difference. With <> such a row
  // would compare as NULL and go uncounted.
  EXPECT_EQ(scalar(grid + "SELECT COUNT(*) FROM m WHERE " + resBucketSQL("m") + " IS NOT " + reference), 0);
  // The heights NULL, -1 and 0 each meet 51 widths, which makes 153. The text 'x' is not among
  // them, since SQLite orders text above numbers and so 'x' > 0 holds.
  EXPECT_EQ(scalar(grid + "SELECT COUNT(*) FROM m WHERE " + resBucketSQL("m") + " IS NULL"),
            51 * 3);  // no height above 0
}

TEST_F(ReadsTest, VideoRangeRulesInOrder) {
  struct Case {
    const char* name;
    const char* stream;  // dv_profile, dv_rpu, dv_bl, dv_bl_compat_id, codec_tag, color_transfer, hdr_metadata,
                         // codec, profile, then the part's probe_version
    const char* want;
  };
  // The rules overlap, so the cases also fix their precedence. With compat id 3 a profile 8 stream
  // is not "dv", and its smpte2084 transfer then makes it "hdr". A known 'bt709' transfer keeps a
  // stream "sdr" even with hdr_metadata 1. Hevc Main 10 without a transfer counts as "hdr" for
  // probe version 1 or NULL, but as "sdr" for version 2. 'DVH1' and 'SMPTE2084' check that letter
  // case does not matter.
  const std::vector<Case> cases = {
      {"dv configuration", "8, 1, 1, 1, NULL, 'smpte2084', 0, 'hevc', NULL, 3", "dv"},
      {"dv configuration, compat id absent", "5, 1, 1, NULL, NULL, NULL, 0, 'hevc', NULL, 3", "dv"},
      {"dv profile with a dv sample entry", "7, 0, 0, 9, 'DVH1', 'smpte2084', 0, 'hevc', NULL, 3", "dv"},
      {"dv profile, unusable compat id, no entry", "8, 1, 1, 3, NULL, 'smpte2084', 0, 'hevc', NULL, 3", "hdr"},
      {"dv sample entry without a profile", "NULL, 0, 0, NULL, 'dvh1', 'smpte2084', 0, 'hevc', NULL, 3", "sdr"},
      {"dv profile 4 with an entry", "4, 1, 1, 1, 'dvhe', NULL, 0, 'hevc', NULL, 3", "sdr"},
      {"pq", "NULL, 0, 0, NULL, NULL, 'SMPTE2084', 0, 'hevc', NULL, 3", "hdr"},
      {"hlg", "NULL, 0, 0, NULL, 'hvc1', 'arib-std-b67', 0, 'hevc', NULL, 3", "hdr"},
      {"static metadata without a transfer", "NULL, 0, 0, NULL, NULL, '', 1, 'h264', NULL, 3", "hdr"},
      {"old probe of hevc main 10", "NULL, 0, 0, NULL, NULL, NULL, 0, 'hevc', 'Main 10', 1", "hdr"},
      {"old probe, part never probed", "NULL, 0, 0, NULL, NULL, NULL, 0, 'hevc', 'Main 10', NULL", "hdr"},
      {"current probe of hevc main 10", "NULL, 0, 0, NULL, NULL, NULL, 0, 'hevc', 'Main 10', 2", "sdr"},
      {"old probe, transfer known", "NULL, 0, 0, NULL, NULL, 'bt709', 1, 'hevc', 'Main 10', 1", "sdr"},
      {"plain", "NULL, 0, 0, NULL, NULL, 'bt709', 0, 'h264', 'High', 3", "sdr"},
  };
  for (const auto& c : cases) {
    // The ten values land in s by position, so each case must follow this column order. The probe
    // version is selected again as p, and no stored table is read.
    const std::string sql =
        "WITH s(dv_profile, dv_rpu, dv_bl, dv_bl_compat_id, codec_tag, color_transfer, hdr_metadata, codec, profile,"
        " probe_version) AS (VALUES (" +
        std::string(c.stream) +
        ")), p AS (SELECT probe_version FROM s)"
        " SELECT " +
        videoRangeSQL() + " FROM s, p";
    EXPECT_EQ(text(sql), c.want) << c.name;
  }
}

TEST_F(ReadsTest, FiltersSelectTheRightFilms) {
  // Alice has watched film 0 and stopped film 2 at offset 500. Bob's view of film 1 must not
  // count: a filter that forgot the principal would return film 1 as watched too.
  state(alice, film_[0], true, 0, 10);
  state(alice, film_[2], false, 500, 20);
  state(bob, film_[1], true, 0, 10);
  struct Case {
    const char* name;
    ItemFilter f;
    std::vector<int> want;  // indexes into film_, in title order
  };
  auto with = [](auto set) {
    ItemFilter f;
    f.LibraryType = "movie";
    set(f);
    return f;
  };
  const std::vector<Case> cases = {
      {"none", with([](ItemFilter&) {}), {4, 2, 0, 1, 3, 5}},
      {"genre", with([](ItemFilter& f) { f.Genres = {"Action"}; }), {0, 1}},
      {"two genres",
       with([](ItemFilter& f) {
         f.Genres = {"Action", "Comedy"};
       }),
       {2, 0, 1}},
      {"genres and year",
       with([](ItemFilter& f) {
         // Values within one field are alternatives, but different fields must hold together. The
         // genres alone admit film 1 as well; it is from 2003, so the year leaves film 0.
         f.Genres = {"Action", "Sci-Fi"}, f.Years = {1999};
       }),
       {0}},
      {"decade", with([](ItemFilter& f) { f.Decades = {2000}; }), {2, 1}},
      {"content rating",
       with([](ItemFilter& f) {
         f.ContentRatings = {"R", "PG"};
       }),
       {0, 1, 3}},
      {"studio", with([](ItemFilter& f) { f.Studios = {"UGC"}; }), {2}},
      {"resolution 4k", with([](ItemFilter& f) { f.Resolutions = {"4k"}; }), {4, 1}},
      {"resolution sd and 1080p",
       with([](ItemFilter& f) {
         f.Resolutions = {"sd", "1080p"};
       }),
       {0, 3}},
      {"unknown resolution", with([](ItemFilter& f) { f.Resolutions = {"1440p"}; }), {}},
      {"hdr", with([](ItemFilter& f) { f.VideoRanges = {"hdr"}; }), {1}},
      {"dv", with([](ItemFilter& f) { f.VideoRanges = {"dv"}; }), {4}},
      {"sdr", with([](ItemFilter& f) { f.VideoRanges = {"sdr"}; }), {2, 0, 3}},
      {"audio", with([](ItemFilter& f) { f.AudioLanguages = {"fre"}; }), {2}},
      {"subtitles", with([](ItemFilter& f) { f.SubtitleLanguages = {"eng"}; }), {2, 0}},
      {"matched", with([](ItemFilter& f) { f.Matched = true; }), {0}},
      {"unmatched", with([](ItemFilter& f) { f.Matched = false; }), {4, 2, 1, 3, 5}},
      {"watched", with([](ItemFilter& f) { f.Watched = true; }), {0}},
      {"not watched", with([](ItemFilter& f) { f.Watched = false; }), {4, 2, 1, 3, 5}},
      {"in progress", with([](ItemFilter& f) { f.InProgress = true; }), {2}},
      {"not watched and in progress", with([](ItemFilter& f) { f.Watched = false, f.InProgress = true; }), {2}},
      {"query", with([](ItemFilter& f) { f.Query = "matrix"; }), {0, 1}},
      {"query folded", with([](ItemFilter& f) { f.Query = "amelie"; }), {2}},
      {"percent is literal", with([](ItemFilter& f) { f.Query = "%"; }), {4}},
      {"underscore is literal", with([](ItemFilter& f) { f.Query = "l_D"; }), {4}},
      {"blank query", with([](ItemFilter& f) { f.Query = "   "; }), {4, 2, 0, 1, 3, 5}},
      {"query between unicode spaces", with([](ItemFilter& f) { f.Query = "\xC2\xA0Matrix R\xE3\x80\x80"; }), {1}},
  };
  // Runs each filter through both the listing and the count, so that a total cannot drift from the
  // rows it belongs to.
  for (const auto& c : cases) {
    std::vector<int64_t> want;
    for (int k : c.want) want.push_back(film_[k]);
    auto rows = store_->ListLibraryItems(ctx_, alice, films_, std::nullopt, &c.f, {"title", false, 0}, 0, 50);
    ASSERT_TRUE(rows) << c.name << ": " << rows.error().Message();
    EXPECT_EQ(ids(*rows), want) << c.name;
    auto n = store_->CountLibraryItems(ctx_, films_, std::nullopt, alice, &c.f);
    ASSERT_TRUE(n) << c.name;
    EXPECT_EQ(*n, static_cast<int64_t>(want.size())) << c.name;
  }
  // An empty slice counts nothing although the films are there. Treating it like nullopt would
  // count the whole library.
  auto none = store_->CountLibraryItems(ctx_, films_, std::vector<int64_t>{}, alice, nullptr);
  EXPECT_EQ(*none, 0);
  auto other = store_->ListLibraryItems(ctx_, alice, films_, std::vector<int64_t>{shows_}, nullptr, {}, 0, 50);
  EXPECT_TRUE(other->empty());
  auto noneListed = store_->ListLibraryItems(ctx_, alice, films_, std::vector<int64_t>{}, nullptr, {}, 0, 50);
  ASSERT_TRUE(noneListed);
  EXPECT_TRUE(noneListed->empty());
}

TEST_F(ReadsTest, ShowFiltersLookAtEpisodes) {
  // A show without episodes passes neither watched filter.
  {
    auto tx = store_->BeginWrite(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(store_->EnsureShowPath(ctx_, *tx, shows_, showPath(shows_, "Empty", 1)));
    ASSERT_TRUE(tx->Commit());
  }
  const int64_t empty = scalar("SELECT id FROM items WHERE title = 'Empty' AND parent_id IS NULL");
  // The viewer's state sits on episodes, not on the shows. The started episode has the later time,
  // 20 against 10, which the "played" order further down relies on.
  state(alice, oddSpecial_, true, 0, 10);
  state(alice, s1_[0], false, 300, 20);
  // Two episodes with English audio count the show once.
  for (int64_t ep : {s1_[0], s1_[1]})
    exec(
        "INSERT INTO streams(part_id, stream_index, type, language) SELECT p.id, 1, 'audio', 'eng' FROM parts p"
        " JOIN media m ON m.id = p.media_id WHERE m.item_id = " +
        id(ep));
  struct Case {
    const char* name;
    ItemFilter f;
    std::vector<int64_t> want;
  };
  auto with = [](auto set) {
    ItemFilter f;
    f.LibraryType = "show";
    set(f);
    return f;
  };
  // The show without episodes is in neither watched result, yet it passes "not in progress", since
  // nothing in it was started. For show_ one started episode is enough to be in progress and not
  // watched at once.
  const std::vector<Case> cases = {
      {"all", with([](ItemFilter&) {}), {empty, show_, oddShow_}},
      {"watched", with([](ItemFilter& f) { f.Watched = true; }), {oddShow_}},
      {"not watched", with([](ItemFilter& f) { f.Watched = false; }), {show_}},
      {"in progress", with([](ItemFilter& f) { f.InProgress = true; }), {show_}},
      {"not in progress", with([](ItemFilter& f) { f.InProgress = false; }), {empty, oddShow_}},
      {"audio", with([](ItemFilter& f) { f.AudioLanguages = {"eng"}; }), {show_}},
  };
  for (const auto& c : cases) {
    auto rows = store_->ListLibraryItems(ctx_, alice, shows_, std::nullopt, &c.f, {"title", false, 0}, 0, 50);
    ASSERT_TRUE(rows) << c.name << ": " << rows.error().Message();
    EXPECT_EQ(ids(*rows), c.want) << c.name;
  }

  auto facets = store_->LibraryFacets(ctx_, shows_, "show", std::nullopt, alice);
  ASSERT_TRUE(facets) << facets.error().Message();
  EXPECT_EQ(facets->AudioLanguages, (std::vector<FacetValue>{{"eng", 1}}));
  EXPECT_EQ(facets->Unplayed, 1);  // Night Watch; not the show without episodes
  EXPECT_EQ(facets->Unmatched, 3);

  // Shows order by their episodes: the latest view and the newest episode.
  auto played = store_->ListLibraryItems(ctx_, alice, shows_, std::nullopt, &cases[0].f, {"played", true, 0}, 0, 50);
  // The filter of cases[0] sets just the library type, so all three shows take part. The one
  // without episodes has no time to sort by and goes last even in descending order.
  EXPECT_EQ(ids(*played), (std::vector<int64_t>{show_, oddShow_, empty}));
  auto newest =
      store_->ListLibraryItems(ctx_, alice, shows_, std::nullopt, &cases[0].f, {"lastEpisodeAdded", true, 0}, 0, 50);
  EXPECT_EQ(ids(*newest), (std::vector<int64_t>{show_, oddShow_, empty}));
}

TEST_F(ReadsTest, SortKeysOrderFilms) {
  state(alice, film_[3], true, 0, 300, 5);
  state(alice, film_[1], true, 0, 100, 1);
  exec("UPDATE user_item_state SET rating = 3 WHERE item_id = " + id(film_[1]));
  // Matrix gains a second, larger version.
  exec("INSERT INTO media(item_id, width, height, duration_ms, bitrate) VALUES (" + id(film_[0]) +
       ", 7680, 4320, 500, 99999)");
  struct Case {
    std::string key;
    bool desc;
    std::vector<int> want;
  };
  // A missing value goes last in both directions: film 4 has no year and closes both year orders.
  // Ties keep title order whichever way the key runs: films 0 and 1 are both rated R and stay 0, 1
  // in both "contentRating" cases. The added version lifts film 0 to the top by bit rate and by
  // resolution.
  const std::vector<Case> cases = {
      {"title", false, {4, 2, 0, 1, 3, 5}},
      {"title", true, {5, 3, 1, 0, 2, 4}},
      {"year", true, {1, 2, 0, 5, 3, 4}},
      {"year", false, {3, 5, 0, 2, 1, 4}},
      {"added", true, {5, 4, 3, 2, 1, 0}},
      {"added", false, {0, 1, 2, 3, 4, 5}},
      {"lastEpisodeAdded", true, {5, 4, 3, 2, 1, 0}},
      {"rating", true, {3, 0, 2, 4, 1, 5}},
      {"contentRating", false, {3, 2, 0, 1, 4, 5}},
      {"contentRating", true, {4, 0, 1, 2, 3, 5}},
      {"duration", true, {5, 4, 3, 2, 1, 0}},
      {"bitrate", true, {0, 5, 4, 3, 2, 1}},
      {"resolution", true, {0, 4, 1, 2, 3, 5}},
      {"played", true, {3, 1, 4, 2, 0, 5}},
      {"playCount", true, {3, 1, 4, 2, 0, 5}},
      {"userRating", true, {1, 4, 2, 0, 3, 5}},
      {"released", true, {4, 2, 0, 1, 3, 5}},
      {"no such key", false, {4, 2, 0, 1, 3, 5}},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> want;
    for (int k : c.want) want.push_back(film_[k]);
    auto rows = store_->ListLibraryItems(ctx_, alice, films_, std::nullopt, nullptr, {c.key, c.desc, 0}, 0, 50);
    ASSERT_TRUE(rows) << c.key << ": " << rows.error().Message();
    EXPECT_EQ(ids(*rows), want) << c.key << (c.desc ? " desc" : " asc");
  }
}

TEST_F(ReadsTest, RandomOrderIsASeededShuffle) {
  // Fetches the ids of one page. It uses EXPECT because ASSERT returns without a value and cannot
  // stand in a lambda that returns one; a failed read is recorded and gives an empty list.
  auto page = [&](uint32_t seed, bool desc, int64_t offset, int64_t limit) {
    auto rows =
        store_->ListLibraryItems(ctx_, alice, films_, std::nullopt, nullptr, {"random", desc, seed}, offset, limit);
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? ids(*rows) : std::vector<int64_t>{};
  };
  const auto first = page(7, false, 0, 50);
  EXPECT_EQ(first.size(), film_.size());
  EXPECT_EQ(page(7, false, 0, 50), first);
  EXPECT_EQ(page(7, true, 0, 50), first);  // the direction does not apply
  // Pages of one seed make up the same shuffle.
  auto joined = page(7, false, 0, 3);
  // Six films make two pages of three. If each call drew a new order, a film could turn up on both
  // pages and another on neither.
  auto rest = page(7, false, 3, 3);
  joined.insert(joined.end(), rest.begin(), rest.end());
  EXPECT_EQ(joined, first);
  // SQL's paging rules hold: no limit, a page inside, a page past the end, a negative offset.
  EXPECT_EQ(page(7, false, 2, -1), std::vector<int64_t>(first.begin() + 2, first.end()));
  EXPECT_EQ(page(7, false, 1, 2), std::vector<int64_t>(first.begin() + 1, first.begin() + 3));
  EXPECT_EQ(page(7, false, 50, 5), std::vector<int64_t>{});
  EXPECT_EQ(page(7, false, -4, 2), std::vector<int64_t>(first.begin(), first.begin() + 2));
  // The key is the published one: compute it here for the largest seed, also for an id whose
  // sum with the seed times the multiplier passes the 64-bit range.
  exec(
      "INSERT INTO items(id, library_id, metadata_type, guid, title, sort_title, added_at, updated_at)"
      " VALUES (9000000000, " +
      id(films_) + ", 'movie', 'local://big', 'Big', 'big', 1, 1)");
  auto all = film_;
  all.push_back(9000000000);
  const uint32_t seed = 4294967295u;
  std::vector<std::pair<uint64_t, int64_t>> keyed;
  for (int64_t n : all) {
    // The arithmetic has to be unsigned: for id 9000000000 and this seed the product is about
    // 1.47e19, past the signed maximum of about 9.22e18. The remainder keeps the low 32 bits,
    // which even an unsigned wrap would not change.
    uint64_t h = ((static_cast<uint64_t>(n) + seed) * 1103515245ull) % 4294967296ull;
    // Swaps the upper and lower 16 bits: h = 65538 (1 and 2) becomes 131073 (2 and 1). The low
    // bits of a product depend on the low bits of its factors alone, so the swap lets the high
    // bits act there in the next multiplication.
    uint64_t r = (h >> 16) | ((h << 16) & 4294967295ull);
    keyed.push_back({(r * 1103515245ull + 12345ull) % 4294967296ull, n});
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<int64_t> want;
  for (auto& [k, n] : keyed) want.push_back(n);
  EXPECT_EQ(page(seed, false, 0, 50), want);
  bool differs = false;
  for (uint32_t s = 1; s < 20 && !differs; ++s) differs = page(s, false, 0, 50) != first;
  EXPECT_TRUE(differs);

  // Equal keys fall back on the ids. The key depends on the id's low 32 bits only, so ids
  // 2^32 apart meet; the larger is added first.
  const int64_t low = 1000000, high = low + (int64_t{1} << 32);
  // Checks that the keys really meet, 1000000 and 4295967296 being equal modulo 2^32. Otherwise
  // the order below would say nothing about the tie-break.
  ASSERT_EQ(shuffleKey(low, 7), shuffleKey(high, 7));
  for (int64_t n : {high, low}) {
    exec("INSERT INTO items(id, library_id, metadata_type, guid, title, sort_title, added_at, updated_at) VALUES (" +
         id(n) + ", " + id(films_) + ", 'movie', 'local://" + id(n) + "', 'Tie', 'tie', 1, 1)");
  }
  const auto tied = page(7, false, 0, -1);
  const auto at = std::find(tied.begin(), tied.end(), low);
  ASSERT_NE(at, tied.end());
  ASSERT_NE(at + 1, tied.end());
  EXPECT_EQ(at[1], high);
}

TEST_F(ReadsTest, LetterBucketsFollowTheFilter) {
  auto keysWithCounts = [](const std::vector<LetterBucket>& bs) {
    std::map<std::string, int64_t> out;
    for (const auto& b : bs)
      if (b.Count) out[b.Key] = b.Count;
    return out;
  };
  // No "z" is expected below: capital Z is byte 0x5A, before "a" at 0x61, so the film counts under
  // "#". The buckets go by the stored bytes and do not fold case.
  exec("UPDATE items SET sort_title = 'Zed' WHERE id = " + id(film_[3]));
  auto all = store_->LetterBuckets(ctx_, films_, std::nullopt, alice, nullptr);
  ASSERT_TRUE(all) << all.error().Message();
  // "#", 26 letters and "~" make 28. The size is asserted first because the next lines read
  // elements by position.
  ASSERT_EQ(all->size(), 28u);
  EXPECT_EQ(all->front().Key, "#");
  EXPECT_EQ((*all)[1].Key, "a");
  EXPECT_EQ(all->back().Key, "~");
  EXPECT_EQ(keysWithCounts(*all), (std::map<std::string, int64_t>{{"#", 2}, {"a", 1}, {"m", 2}, {"~", 1}}));

  ItemFilter action;
  action.Genres = {"Action"};
  auto filtered = store_->LetterBuckets(ctx_, films_, std::nullopt, alice, &action);
  EXPECT_EQ(keysWithCounts(*filtered), (std::map<std::string, int64_t>{{"m", 2}}));
  // With no library allowed the index still has its 28 entries, each at zero.
  auto none = store_->LetterBuckets(ctx_, films_, std::vector<int64_t>{}, alice, nullptr);
  ASSERT_EQ(none->size(), 28u);
  EXPECT_TRUE(keysWithCounts(*none).empty());
}

TEST_F(ReadsTest, LetterBucketsAtTheirEdges) {
  // Empty and "`" (the byte before "a") are "#", "a" and "z" their own, "{" (the byte after
  // "z") and a non-ASCII letter "~".
  const std::vector<std::string> sorts = {"",
                                          "`x",
                                          "a",
                                          "zzz",
                                          "{",
                                          "\xC3\xA9pop\xC3\xA9"
                                          "e"};
  for (std::size_t k = 0; k < sorts.size(); ++k) {
    auto r = dbs_.catalogue->Exec(ctx_, "UPDATE items SET sort_title = ? WHERE id = ?", sorts[k], film_[k]);
    ASSERT_TRUE(r) << r.error().Message();
  }
  auto all = store_->LetterBuckets(ctx_, films_, std::nullopt, alice, nullptr);
  ASSERT_TRUE(all) << all.error().Message();
  std::map<std::string, int64_t> got;
  for (const auto& b : *all)
    if (b.Count) got[b.Key] = b.Count;
  EXPECT_EQ(got, (std::map<std::string, int64_t>{{"#", 2}, {"a", 1}, {"z", 1}, {"~", 2}}));

  base::Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  EXPECT_FALSE(store_->LetterBuckets(cancelled, films_, std::nullopt, alice, nullptr));
}

TEST_F(ReadsTest, FacetsCountItemsOncePerValue) {
  state(alice, film_[0], true, 0, 10);
  // Film 0 now also has a 4K version and one of unknown size. It counts once under each resolution
  // it offers, and the version without a size adds nothing.
  exec("INSERT INTO media(item_id, width, height) VALUES (" + id(film_[0]) + ", 3840, 2160), (" + id(film_[0]) +
       ", NULL, NULL)");
  auto f = store_->LibraryFacets(ctx_, films_, "movie", std::nullopt, alice);
  ASSERT_TRUE(f) << f.error().Message();
  // Larger counts come first, and equal counts go by name: "Action" before "Sci-Fi".
  EXPECT_EQ(f->Genres, (std::vector<FacetValue>{{"Action", 2}, {"Sci-Fi", 2}, {"Comedy", 1}}));
  EXPECT_EQ(f->Years, (std::vector<FacetYear>{{2003, 1}, {2001, 1}, {1999, 1}, {1988, 1}, {1977, 1}}));
  EXPECT_EQ(f->ContentRatings, (std::vector<FacetValue>{{"R", 2}, {"PG", 1}, {"PG-13", 1}, {"Unrated", 1}}));
  EXPECT_EQ(f->Studios, (std::vector<FacetValue>{{"WB", 2}, {"UGC", 1}}));
  // Listed by size, not by count. The 3 under 4k are films 1 and 4 and the added version of film
  // 0, which also keeps its place under 1080p.
  EXPECT_EQ(f->Resolutions, (std::vector<FacetValue>{{"sd", 1}, {"720p", 1}, {"1080p", 1}, {"4k", 3}}));
  EXPECT_EQ(f->VideoRanges, (std::vector<FacetValue>{{"sdr", 3}, {"hdr", 1}, {"dv", 1}}));
  EXPECT_EQ(f->AudioLanguages, (std::vector<FacetValue>{{"eng", 3}, {"fre", 1}}));
  EXPECT_EQ(f->SubtitleLanguages, (std::vector<FacetValue>{{"eng", 2}}));
  EXPECT_EQ(f->Unmatched, 5);
  EXPECT_EQ(f->Unplayed, 5);

  auto none = store_->LibraryFacets(ctx_, films_, "movie", std::vector<int64_t>{}, alice);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Genres.empty() && none->Years.empty() && none->Resolutions.empty() && none->Studios.empty() &&
              none->VideoRanges.empty() && none->AudioLanguages.empty() && none->ContentRatings.empty());
  EXPECT_EQ(none->Unmatched, 0);
  EXPECT_EQ(none->Unplayed, 0);

  // A cover picture is no video to range; a viewer who watched everything has nothing unplayed.
  exec(
      "UPDATE streams SET attached_pic = 1 WHERE type = 'video' AND part_id IN (SELECT p.id FROM parts p"
      " JOIN media m ON m.id = p.media_id WHERE m.item_id = " +
      id(film_[0]) + ")");
  for (int64_t film : film_) state(alice, film, true, 0, 10);
  f = store_->LibraryFacets(ctx_, films_, "movie", std::nullopt, alice);
  ASSERT_TRUE(f) << f.error().Message();
  // Film 0 leaves "sdr", which drops from 3 to 2, because its only video stream is now a cover
  // picture.
  EXPECT_EQ(f->VideoRanges, (std::vector<FacetValue>{{"sdr", 2}, {"hdr", 1}, {"dv", 1}}));
  EXPECT_EQ(f->Unplayed, 0);
}

}  // namespace
}  // namespace orvo::store
