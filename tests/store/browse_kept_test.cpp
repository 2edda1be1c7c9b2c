// Kept browse answers (facets, letters, totals, the random order's ids, library counts, the
// recently-added ranking) after every kind of write: each read must equal its plain statement
// run afresh.
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <thread>

#include "reads_fixture.h"

namespace orvo::store {
namespace {

// The tests put a write into the database, read the answers of one long-lived store back, and
// compare them with SQL run directly or with a new store over the same databases. KeptBrowseTest
// holds the plain statements and the full comparison of facets, letters, counts, random pages,
// recently added and library totals; BrowseOrderTest builds on it with data full of ties and
// compares sorted pages. The order is read, write, read again: without the first read nothing is
// kept that the write could make stale. Steps within a test share the fixture's items and build on
// what earlier steps left, so their order matters.
class KeptBrowseTest : public ReadsTest {
 protected:
  // The (value, count) rows of a statement over the scope's values, empty values left out.
  std::vector<FacetValue> plainValues(const std::string& sql, const db::Values& values) {
    std::vector<FacetValue> out;
    // The statement must select the value first and the count second; the value is read as text
    // whatever its column type, which is how the years pass through here too.
    auto st = dbs_.catalogue->Query(ctx_, sql);
    EXPECT_TRUE(st) << st.error().Message();
    // The method returns rows, so it can't use a fatal assertion, which needs a void function. It
    // notes the failure and gives back an empty list, and the caller's comparison goes on from
    // there.
    if (!st) return out;
    st->BindAll(values);
    auto r = st->Each([&](const db::Row& row) {
      if (!row.Text(0).empty()) out.push_back({row.Text(0), row.Int64(1)});
    });
    EXPECT_TRUE(r) << sql;
    return out;
  }

  // Gives grouped rows the fixed bucket order. The outer loop walks the order, so the sequence of
  // the rows doesn't matter: with the order a, b, c and the rows c=1, a=2 the result is a=2, c=1.
  // A bucket without a row is left out, not given as zero, and a row whose value isn't in the
  // order is dropped.
  template <std::size_t N>
  static std::vector<FacetValue> inOrder(const std::vector<FacetValue>& rows,
                                         const std::array<std::string_view, N>& order) {
    std::vector<FacetValue> out;
    for (std::string_view b : order)
      for (const auto& r : rows)
        if (r.Value == b) out.push_back(r);
    return out;
  }

  int64_t plainCount(int64_t lib, const ItemFilter& f, const std::string& who) {
    // The where text names its columns through the alias i, so any statement it is pasted into
    // must call the items table i and bind where.values at the place of the text.
    auto where = browseWhere(lib, std::nullopt, &f, who);
    auto st = dbs_.catalogue->Query(ctx_, "SELECT COUNT(*) FROM items i WHERE" + where.text);
    EXPECT_TRUE(st);
    // A COUNT without GROUP BY gives one row even when nothing matches, so a result of -1 means
    // the row was never read, while 0 is a real answer.
    int64_t n = -1;
    st->BindAll(where.values);
    EXPECT_TRUE(st->One([&](const db::Row& r) { n = r.Int64(0); }));
    return n;
  }

  // The facets as grouped statements over the whole library.
  Facets plainFacets(int64_t lib, const std::string& type, const std::string& who) {
    // The scope sets nothing but the library type, since facets describe the whole library. The
    // two counts at the end start from copies of it.
    ItemFilter scope;
    scope.LibraryType = type;
    const auto where = browseWhere(lib, std::nullopt, &scope, who);
    // The scope condition ties media rows to the item i by library type. The join yields a row per
    // media, and the streams join below a row per stream, so one item can come up many times.
    // Statements on these joins therefore count DISTINCT i.id: a film with two English audio
    // tracks adds 1 to English, not 2.
    const std::string media = " FROM items i JOIN media m ON " + mediaScopeSQL(type);
    const std::string streams = media + " JOIN parts p ON p.media_id = m.id JOIN streams s ON s.part_id = p.id";
    // Positions 1 and 2 are the value and its count. The most frequent value comes first and equal
    // counts fall back to the value, so the list has one definite order and can be compared
    // element by element.
    const std::string byCount = " GROUP BY 1 ORDER BY 2 DESC, 1 ASC";
    Facets f;
    // A title has a row per genre it carries, so it counts once under each of them, and the genre
    // counts can add up to more than the number of titles.
    f.Genres = plainValues(
        "SELECT t.name, COUNT(DISTINCT i.id) FROM items i JOIN taggings tg ON tg.item_id = i.id"
        " JOIN tags t ON t.id = tg.tag_id WHERE" +
            where.text + " AND t.type = 'genre'" + byCount,
        where.values);
    // No join here, so an item is one row and a plain COUNT(*) is enough. Items with an empty
    // rating form a group of their own, which plainValues drops.
    f.ContentRatings =
        plainValues("SELECT i.content_rating, COUNT(*) FROM items i WHERE" + where.text + byCount, where.values);
    f.Studios = plainValues("SELECT i.studio, COUNT(*) FROM items i WHERE" + where.text + byCount, where.values);
    // Years run newest first and not by count, so byCount doesn't fit. NULL years are cut in SQL,
    // because the value travels as text and std::stoll throws on text that holds no number.
    for (const auto& y : plainValues("SELECT i.year, COUNT(*) FROM items i WHERE" + where.text +
                                         " AND i.year IS NOT NULL GROUP BY 1 ORDER BY 1 DESC",
                                     where.values))
      f.Years.push_back({std::stoll(y.Value), y.Count});
    // The grouped rows come in no promised order; inOrder puts them into the bucket order. Media
    // without a height, or with 0, would have no real bucket and are left out first.
    f.Resolutions = inOrder(plainValues("SELECT " + resBucketSQL("m") + ", COUNT(DISTINCT i.id)" + media + " WHERE" +
                                            where.text + " AND COALESCE(m.height, 0) > 0 GROUP BY 1",
                                        where.values),
                            ResolutionBuckets);
    // Cover pictures are stored as video streams with attached_pic set. Without that condition a
    // film could also count under the range of its cover.
    f.VideoRanges = inOrder(plainValues("SELECT " + videoRangeSQL() + ", COUNT(DISTINCT i.id)" + streams + " WHERE" +
                                            where.text + " AND s.type = 'video' AND s.attached_pic = 0 GROUP BY 1",
                                        where.values),
                            VideoRangeBuckets);
    f.AudioLanguages = plainValues(
        "SELECT s.language, COUNT(DISTINCT i.id)" + streams + " WHERE" + where.text + " AND s.type = 'audio'" + byCount,
        where.values);
    f.SubtitleLanguages = plainValues("SELECT s.language, COUNT(DISTINCT i.id)" + streams + " WHERE" + where.text +
                                          " AND s.type = 'subtitle'" + byCount,
                                      where.values);
    ItemFilter unmatched = scope;
    unmatched.Matched = false;
    f.Unmatched = plainCount(lib, unmatched, who);
    // A second copy of the scope, not of unmatched: otherwise the count would be of titles both
    // unplayed and unmatched. This is the one facet here filtered on the user's watched state.
    ItemFilter unplayed = scope;
    unplayed.Watched = false;
    f.Unplayed = plainCount(lib, unplayed, who);
    return f;
  }

  // The letter index as one grouped statement over first characters.
  std::vector<LetterBucket> plainLetters(int64_t lib, const ItemFilter* filter, const std::string& who) {
    auto where = browseWhere(lib, std::nullopt, filter, who);
    // The result of substr carries no column collation, so the comparison is by bytes. '1', 'A'
    // and an empty title sort below 'a' and fall under '#', 'zulu dawn' goes to 'z', and a title
    // starting with an accented letter lies above 'z' and goes to '~'. A film renamed to a capital
    // 'Amelie' thus lands under '#'.
    auto rows = plainValues(
        "SELECT CASE WHEN substr(i.sort_title, 1, 1) < 'a' THEN '#'"
        " WHEN substr(i.sort_title, 1, 1) <= 'z' THEN substr(i.sort_title, 1, 1) ELSE '~' END,"
        " COUNT(*) FROM items i WHERE" +
            where.text + " GROUP BY 1",
        where.values);
    std::vector<LetterBucket> out;
    // The grouped rows hold just the letters in use, while the answer must have all 28 buckets in
    // this order, so a letter without a title gets a zero and not a gap.
    for (char k : std::string_view("#abcdefghijklmnopqrstuvwxyz~")) {
      int64_t n = 0;
      for (const auto& r : rows)
        if (r.Value == std::string(1, k)) n = r.Count;
      out.push_back({std::string(1, k), n});
    }
    return out;
  }

  // Every kept read against its plain statement; where names the step.
  void expectExact(const std::string& where) {
    // Puts the step's name into the message of each failure below, since the same comparisons run
    // after every step.
    SCOPED_TRACE(where);
    // Both users are read after each write, because unplayed counts and the watched filter depend
    // on who asks: a write by alice must show in her answers and leave those of bob exact.
    for (const char* who : {alice, bob}) {
      for (const auto& [lib, type] :
           {std::pair{films_, std::string("movie")}, std::pair{shows_, std::string("show")}}) {
        auto f = store_->LibraryFacets(ctx_, lib, type, std::nullopt, who);
        // A fatal assertion leaves just this method, not the test. Callers have to look at
        // HasFatalFailure afterwards, or they would carry on with the next step.
        ASSERT_TRUE(f) << f.error().Message();
        // The wanted facets are computed anew for each library and user, after the store has
        // answered. Nothing writes in between, so both sides see the same rows.
        const Facets want = plainFacets(lib, type, who);
        EXPECT_EQ(f->Genres, want.Genres) << type << " " << who;
        EXPECT_EQ(f->Years, want.Years) << type << " " << who;
        EXPECT_EQ(f->ContentRatings, want.ContentRatings) << type << " " << who;
        EXPECT_EQ(f->Studios, want.Studios) << type << " " << who;
        EXPECT_EQ(f->Resolutions, want.Resolutions) << type << " " << who;
        EXPECT_EQ(f->VideoRanges, want.VideoRanges) << type << " " << who;
        EXPECT_EQ(f->AudioLanguages, want.AudioLanguages) << type << " " << who;
        EXPECT_EQ(f->SubtitleLanguages, want.SubtitleLanguages) << type << " " << who;
        EXPECT_EQ(f->Unmatched, want.Unmatched) << type << " " << who;
        EXPECT_EQ(f->Unplayed, want.Unplayed) << type << " " << who;

        // A filter on the user's state, which the counts per facet value don't carry; its answers
        // must follow scrobbles as well as changes to the catalogue.
        ItemFilter unwatched;
        unwatched.LibraryType = type;
        unwatched.Watched = false;
        // A filter that reaches down to the streams. For shows these belong to episodes, so a
        // write to an episode's audio must move the letters and counts of its show.
        ItemFilter english;
        english.LibraryType = type;
        english.AudioLanguages = {"eng"};
        // Filters on facet values and the match state only, which the facet counts can answer.
        ItemFilter mixed;
        // Two genres and two decades at once, so one title can fit through more than one value and
        // still must be counted once.
        mixed.LibraryType = type;
        mixed.Genres = {"Action", "Comedy"};
        mixed.Decades = {1990, 2000};
        mixed.Matched = false;
        ItemFilter pictures;
        pictures.LibraryType = type;
        pictures.Resolutions = {"4k", "1080p"};
        pictures.VideoRanges = {"sdr", "hdr"};
        pictures.SubtitleLanguages = {"eng", "ger"};
        ItemFilter matched;
        matched.LibraryType = type;
        matched.Matched = true;
        matched.Years = {1999, 2004};
        matched.ContentRatings = {"R", "PG"};
        matched.Studios = {"WB", "UGC", "Big"};
        for (const ItemFilter* filter :
             std::vector<const ItemFilter*>{nullptr, &unwatched, &english, &mixed, &pictures, &matched}) {
          auto letters = store_->LetterBuckets(ctx_, lib, std::nullopt, who, filter);
          ASSERT_TRUE(letters) << letters.error().Message();
          EXPECT_EQ(*letters, plainLetters(lib, filter, who)) << type << " " << who;
          // Without a filter the letters alone are compared. The count below takes the filter by
          // reference, so the null pointer must not get that far.
          if (!filter) continue;
          auto n = store_->CountLibraryItems(ctx_, lib, std::nullopt, who, filter);
          ASSERT_TRUE(n) << n.error().Message();
          EXPECT_EQ(*n, plainCount(lib, *filter, who)) << type << " " << who;
          // The random order pages through the ids the filter matches.
          Store fresh(dbs_.catalogue, dbs_.stats);
          // Both stores get the same seed, 7, so they must give the same sequence. The new store
          // lives for this one comparison and can't hold ids from before the write; a stale id
          // list in store_ shows as a different first page of 50.
          auto page = store_->ListLibraryItems(ctx_, who, lib, std::nullopt, filter, {"random", false, 7}, 0, 50);
          auto plain = fresh.ListLibraryItems(ctx_, who, lib, std::nullopt, filter, {"random", false, 7}, 0, 50);
          ASSERT_TRUE(page && plain);
          EXPECT_EQ(ids(*page), ids(*plain)) << type << " " << who;
        }
      }
    }
    // Recently added, per library and over both, against a store that keeps nothing yet.
    for (const auto& allowed : {AllowedLibs{std::vector<int64_t>{films_}}, AllowedLibs{std::vector<int64_t>{shows_}},
                                AllowedLibs{std::nullopt}}) {
      Store fresh(dbs_.catalogue, dbs_.stats);
      // Just 4 places, so a title with a newer time added has to push another one out of the
      // ranking, not merely change its position.
      auto hub = store_->HubItems(ctx_, alice, "recently-added", allowed, 4);
      auto plain = fresh.HubItems(ctx_, alice, "recently-added", allowed, 4);
      ASSERT_TRUE(hub && plain);
      // Prints how many libraries were allowed; 0 stands for no restriction, which is the case
      // over both libraries.
      EXPECT_EQ(ids(*hub), ids(*plain)) << (allowed ? allowed->size() : 0);
    }
    auto libs = store_->Libraries(ctx_);
    ASSERT_TRUE(libs) << libs.error().Message();
    // The library list takes no user; alice is passed because the plain count asks for one. The
    // loop follows the libraries that are there, so after the show library is deleted it checks
    // the one left.
    for (const auto& l : *libs) {
      ItemFilter none, unmatched;
      unmatched.Matched = false;
      EXPECT_EQ(l.ItemCount, plainCount(l.ID, none, alice)) << l.Title;
      EXPECT_EQ(l.UnmatchedCount, plainCount(l.ID, unmatched, alice)) << l.Title;
    }
  }
};

TEST_F(KeptBrowseTest, KeptAnswersStayExactAfterEveryKindOfWrite) {
  // Set by the step that adds a film and used by later ones. The steps capture by reference and
  // build their SQL when they run; a statement put together along with the list would hold 0
  // instead of the real id.
  int64_t added = 0;
  int64_t hevcPart = 0;
  struct Step {
    std::string name;
    std::function<void()> write;
  };
  const std::vector<Step> steps = {
      {"counts prepared as at a start", [&] { ASSERT_TRUE(store_->PrepareBrowse(ctx_)); }},
      {"nothing written", [] {}},
      {"a film watched", [&] { ASSERT_TRUE(store_->SetWatched(ctx_, alice, film_[1], true)); }},
      {"a playback report",
       [&] { ASSERT_TRUE(store_->ApplyTimeline(ctx_, bob, film_[2], "playing", 500, 10000, 0.9)); }},
      {"a rating", [&] { ASSERT_TRUE(store_->SetRating(ctx_, alice, film_[3], 8.0)); }},
      {"a preference", [&] { ASSERT_TRUE(store_->SetCloudState(ctx_, "pref:debugLogging", "0")); }},
      {"an episode watched",
       [&] {
         // The facet counts unplayed shows while the writes name episodes. Both seasons and the
         // special are marked before the next comparison, so the show's state is checked after a
         // run of writes and not just after one.
         for (int64_t e : s1_) ASSERT_TRUE(store_->SetWatched(ctx_, alice, e, true));
         for (int64_t e : s2_) ASSERT_TRUE(store_->SetWatched(ctx_, alice, e, true));
         ASSERT_TRUE(store_->SetWatched(ctx_, alice, special_, true));
       }},
      {"a film added",
       [&] {
         // The new film brings values into several answers at once: the letter z, the year 1979, a
         // 1080 line picture and a German audio track. Later steps tag it, add a subtitle to it
         // and change its part.
         ProbedFile pf = file("/media/films/zulu.mkv", "film-new", "Zulu Dawn");
         pf.SortTitle = "zulu dawn";
         pf.Year = 1979;
         pf.Width = 1920;
         pf.Height = 1080;
         pf.ProbeVersion = 3;
         mediafacts::ProbedStream v;
         v.Index = 0;
         v.Type = "video";
         v.Codec = "hevc";
         v.Profile = "Main 10";
         v.Width = 1920;
         v.Height = 1080;
         mediafacts::ProbedStream a;
         a.Index = 1;
         a.Type = "audio";
         a.Codec = "aac";
         a.Language = "ger";
         pf.Streams = {v, a};
         added = commitOne(films_, pf).ItemID;
         // The commit gives back the item's id only, so the part is looked up through its media.
         // The subtitle and probe version steps need this id.
         hevcPart = scalar("SELECT p.id FROM parts p JOIN media m ON m.id = p.media_id WHERE m.item_id = ?", added);
       }},
      {"a film's time added", [&] { exec("UPDATE items SET added_at = 1900000000000 WHERE id = " + id(film_[5])); }},
      {"an episode's time added",
       [&] { exec("UPDATE items SET added_at = 1900000000001 WHERE id = " + id(oddSpecial_)); }},
      {"a film renamed",
       [&] { exec("UPDATE items SET title = 'Amelie', sort_title = 'Amelie' WHERE id = " + id(film_[2])); }},
      {"year, rating and studio",
       [&] { exec("UPDATE items SET year = 2004, content_rating = 'PG', studio = 'UGC' WHERE id = " + id(film_[1])); }},
      {"a stream's language",
       [&] { exec("UPDATE streams SET language = 'spa' WHERE type = 'audio' AND language = 'fre'"); }},
      {"a subtitle added",
       [&] {
         // The row goes straight into the table, without a scan of the file. Index 1000 keeps
         // clear of the film's own streams 0 and 1.
         exec("INSERT INTO streams(part_id, stream_index, type, codec, language, is_external) VALUES (" + id(hevcPart) +
              ", 1000, 'subtitle', 'subrip', 'ger', 1)");
       }},
      {"a probe version", [&] { exec("UPDATE parts SET probe_version = 1 WHERE id = " + id(hevcPart)); }},
      {"a media height", [&] { exec("UPDATE media SET height = 2160, width = 3840 WHERE item_id = " + id(film_[0])); }},
      {"a genre tagged", [&] { exec("INSERT INTO taggings(tag_id, item_id) VALUES (3, " + id(added) + ")"); }},
      {"a genre renamed", [&] { exec("UPDATE tags SET name = 'Science Fiction' WHERE id = 2"); }},
      {"a genre untagged", [&] { exec("DELETE FROM taggings WHERE tag_id = 1 AND item_id = " + id(film_[0])); }},
      {"a match",
       [&] {
         // The row in item_metadata_state is what changes here, while the row in items stays as it
         // is. The unmatched counts and the filters on the match state must still follow.
         exec(
             "INSERT INTO item_metadata_state(item_id, provider_base, provider_guid, matched_at, refreshed_at)"
             " VALUES (" +
             id(film_[2]) + ", 'http://meta', 'orvo://movie/tmdb-194', 1, 1)");
       }},
      {"a film soft-deleted", [&] { exec("UPDATE items SET deleted_at = 5 WHERE id = " + id(film_[3])); }},
      {"it comes back", [&] { exec("UPDATE items SET deleted_at = NULL WHERE id = " + id(film_[3])); }},
      {"an episode added", [&] { episode(shows_, "Night Watch", 2, 3, "/media/shows/nw/s2e3.mkv", "nw-2-3"); }},
      {"an episode soft-deleted",
       [&] {
         // The highest episode id belongs to the episode the step before added, so this takes back
         // that one and leaves the fixture's episodes alone.
         exec("UPDATE items SET deleted_at = 5 WHERE id = (SELECT max(id) FROM items WHERE metadata_type = 'episode')");
       }},
      {"an episode's audio",
       [&] {
         // The first statement turns all streams of one episode to Japanese, the second gives
         // another episode an added Japanese track. If both episodes are in one show, the Japanese
         // audio count rises by 1 and not by 2, because titles are counted and not tracks.
         exec(
             "UPDATE streams SET language = 'jpn' WHERE part_id IN (SELECT p.id FROM parts p JOIN media m"
             " ON m.id = p.media_id WHERE m.item_id = " +
             id(s1_[0]) + ")");
         exec(
             "INSERT INTO streams(part_id, stream_index, type, codec, language) SELECT p.id, 9, 'audio', 'aac', 'jpn'"
             " FROM parts p JOIN media m ON m.id = p.media_id WHERE m.item_id = " +
             id(s1_[1]));
       }},
      {"a film deleted", [&] { exec("DELETE FROM items WHERE id = " + id(film_[4])); }},
      // Unplayed shows follow each show's live episodes: moved one by one, a season at a time,
      // and more than a show gains at once.
      {"an episode moved to another show",
       [&] {
         // The new parent is the season that holds the other show's special, so two shows change
         // with one write: the one that loses the episode and the one that gains it.
         exec("UPDATE items SET parent_id = (SELECT parent_id FROM items WHERE id = " + id(oddSpecial_) +
              ") WHERE id = " + id(s2_[1]));
       }},
      {"the other show's episode watched", [&] { ASSERT_TRUE(store_->SetWatched(ctx_, alice, oddSpecial_, true)); }},
      {"a season moved to another show",
       [&] { exec("UPDATE items SET parent_id = " + id(oddShow_) + " WHERE id = " + id(season1_)); }},
      {"many episodes at once",
       [&] {
         // The recursion counts k from 1 to 80, which gives the episodes 'bulk-1' to 'bulk-80'
         // with the positions 11 to 90, all added in one statement.
         exec(
             "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 80)"
             " INSERT INTO items(library_id, metadata_type, parent_id, guid, title, sort_title, idx, added_at,"
             " updated_at) SELECT " +
             id(shows_) + ", 'episode', " + id(season2_) + ", 'bulk-' || k, 'Bulk', 'bulk', 10 + k, 1, 1 FROM n");
         // Follows without a read in between, so the store meets 80 new episodes and their 80
         // watched marks together. The guid prefix picks out exactly the rows made above.
         exec(
             "INSERT INTO user_item_state(principal_id, item_id, watched, updated_at)"
             " SELECT 'alice', id, 1, 1 FROM items WHERE guid LIKE 'bulk-%'");
       }},
      {"a show deleted", [&] { exec("DELETE FROM items WHERE id = " + id(oddShow_)); }},
      {"past the log's reach",
       [&] {
         // These 5000 rows name a film that didn't change, so alone they alter no answer. They put
         // a long stretch of log between the last read and the real change below, the year of
         // another film, which must still show in the next answers.
         exec(
             "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 5000)"
             " INSERT INTO browse_changes(item_id) SELECT " +
             id(film_[0]) + " FROM n");
         exec("UPDATE items SET year = 1990 WHERE id = " + id(film_[5]));
       }},
      {"many items at once", [&] { exec("UPDATE items SET studio = 'Big' WHERE metadata_type = 'movie'"); }},
      {"counts brought up after the writes", [&] { ASSERT_TRUE(store_->PrepareBrowse(ctx_)); }},
      {"the show library deleted", [&] { ASSERT_TRUE(store_->DeleteLibrary(ctx_, shows_)); }},
  };
  for (const auto& step : steps) {
    step.write();
    // A fatal assertion inside a step's lambda returns from the lambda alone. Without this check
    // the comparison would run on a half-made write and report misleading differences.
    if (HasFatalFailure()) return;
    expectExact(step.name);
    if (HasFatalFailure()) return;
  }
}

// The seed of the random order in the pages below.
constexpr int64_t kSeed = 7;

// The ordering terms of each sort key exactly as the sort table states them, NULLS LAST spelled
// out, with the values they bind.
SqlPart plainOrder(std::string_view key, bool desc, bool show) {
  const std::string d = desc ? " DESC" : " ASC";
  // Ties end at the id, which is unique, so the order is total. Without that, equal rows could
  // swap places between two statements and pages with the same content would compare as different.
  const std::string t = ", i.sort_title ASC, i.id ASC";
  const std::string dn = d + " NULLS LAST" + t;
  const std::string scope = mediaScopeSQL(show ? "show" : "movie");
  // This starts after FROM and holds one placeholder for the principal, so each key that uses it
  // must also list one value to bind. Deleted episodes don't count, and neither do rows under a
  // season that aren't episodes.
  const std::string episodeStates =
      "items se JOIN items e ON e.parent_id = se.id JOIN user_item_state u ON u.item_id = e.id AND u.principal_id = ?"
      " WHERE se.parent_id = i.id AND e.deleted_at IS NULL AND e.metadata_type = 'episode'";
  // An item can have several media, so it is placed by its largest value. One with no media, or
  // with NULLs alone, gives NULL and goes last in both directions.
  auto mediaMax = [&](const std::string& expr) {
    return "(SELECT MAX(" + expr + ") FROM media m WHERE " + scope + ")" + dn;
  };
  if (key == "year") return {"i.year" + dn, {}};
  // Mixes id and seed in 32-bit arithmetic: multiply, swap the upper and lower 16 bits, multiply
  // and add. The % 4294967296 cuts back to 32 bits each time, and a 32-bit value times 1103515245
  // stays below 2^63, so SQLite's signed integers don't overflow. The id and seed appear twice in
  // the text, hence two bound seeds. The direction plays no part: both give the same order.
  if (key == "random")
    return {
        "((((((i.id + ?) % 4294967296) * 1103515245 % 4294967296) >> 16) | (((((i.id + ?) % 4294967296)"
        " * 1103515245 % 4294967296) << 16) & 4294967295)) * 1103515245 + 12345) % 4294967296, i.id",
        {kSeed, kSeed}};
  // Ties go by id in the same direction as the time, not by title. Films have no episodes, so
  // their lastEpisodeAdded is this order as well, and the line must come before the show form
  // below.
  if (key == "added" || (key == "lastEpisodeAdded" && !show)) return {"i.added_at" + d + ", i.id" + d, {}};
  if (key == "lastEpisodeAdded")
    return {
        "(SELECT MAX(e.added_at) FROM items se JOIN items e ON e.parent_id = se.id"
        " WHERE se.parent_id = i.id AND e.deleted_at IS NULL)" +
            dn,
        {}};
  // The show form has to be tested before the general one on the next line, which takes any
  // library and reads the item's own state row instead of those of its episodes.
  if (key == "played" && show)
    return {"(SELECT MAX(u.last_viewed_at) FROM " + episodeStates + ")" + dn, {std::string("alice")}};
  if (key == "played") return {"st.last_viewed_at" + dn, {}};
  // A show nobody has viewed counts as 0 and ties with shows whose views add up to 0, so this key
  // has no NULLs to place and goes straight on to the title.
  if (key == "playCount" && show)
    return {"(SELECT COALESCE(SUM(u.view_count), 0) FROM " + episodeStates + ")" + d + t, {std::string("alice")}};
  if (key == "playCount") return {"COALESCE(st.view_count, 0)" + d + t, {}};
  if (key == "rating") return {"i.rating" + dn, {}};
  if (key == "userRating") return {"st.rating" + dn, {}};
  if (key == "released") return {"i.release_date" + dn, {}};
  if (key == "duration") return {mediaMax("m.duration_ms"), {}};
  if (key == "bitrate") return {mediaMax("m.bitrate"), {}};
  if (key == "resolution") return {mediaMax(resLinesSQL("m")), {}};
  // The first term stays ascending, so items without a rating come last in both directions. Then
  // comes the rank, and ratings outside the list share 1000 and go by name. Ascending gives PG
  // (20), R (40), TV-MA (41), Apple, Unrated, then the empty ones; descending gives Unrated,
  // Apple, TV-MA, R, PG and again the empty ones last.
  if (key == "contentRating")
    return {
        "(COALESCE(i.content_rating, '') = '') ASC, CASE i.content_rating"
        " WHEN 'G' THEN 10 WHEN 'TV-Y' THEN 11 WHEN 'TV-Y7' THEN 12 WHEN 'TV-G' THEN 13"
        " WHEN 'PG' THEN 20 WHEN 'TV-PG' THEN 21 WHEN 'PG-13' THEN 30 WHEN 'TV-14' THEN 31"
        " WHEN 'R' THEN 40 WHEN 'TV-MA' THEN 41 WHEN 'NC-17' THEN 50 ELSE 1000 END" +
            d + ", i.content_rating" + d + t,
        {}};
  // Serves "title" and also any key not handled above, so a new sort key without a branch of its
  // own would be compared with the title order.
  return {"i.sort_title" + d + ", i.id" + d, {}};
}

// The page statement of a library browse: the principal's state row joined as st.
constexpr std::string_view pageSQL =
    "SELECT i.id FROM items i LEFT JOIN user_item_state st ON st.item_id = i.id AND st.principal_id = ? WHERE";

// Adds the data and helpers for sorted pages. plainPage runs an order as plainOrder spells it,
// pagePlan asks how SQLite would run the store's own order terms, and expectPagesAsPlain goes
// through all keys. Tests on deep pages add enough films to get past offset 1000.
class BrowseOrderTest : public KeptBrowseTest {
 protected:
  void SetUp() override {
    // The base comes first, since the rows below go into the library it creates.
    KeptBrowseTest::SetUp();
    if (HasFatalFailure()) return;
    // Films with shared sort titles and values, missing ones, several media each or none, and
    // user state for some: every key has ties and NULLs to break.
    exec(
        "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 90)"
        " INSERT INTO items(library_id, metadata_type, guid, title, sort_title, year, rating, release_date,"
        " content_rating, added_at, updated_at) SELECT " +
        id(films_) +
        ", 'movie', 'order-' || k, 'Order ' || (k % 7), 'order ' || (k % 7),"
        " CASE WHEN k % 5 = 0 THEN NULL ELSE 1990 + k % 4 END, CASE WHEN k % 6 = 0 THEN NULL ELSE (k % 3) * 2.5 END,"
        " CASE WHEN k % 4 = 0 THEN NULL ELSE '2001-0' || (1 + k % 3) || '-01' END,"
        " CASE k % 6 WHEN 0 THEN '' WHEN 1 THEN 'PG' WHEN 2 THEN 'Unrated' WHEN 3 THEN 'TV-MA' WHEN 4 THEN 'R'"
        " ELSE 'Apple' END, 1000 + k % 9, 1 FROM n");
    // Films whose id divides by 7 get no media at all, and others get a media with a NULL duration
    // or height. Both must end up among the items without a value.
    exec(
        "INSERT INTO media(item_id, duration_ms, bitrate, width, height) SELECT id,"
        " CASE WHEN id % 3 = 0 THEN NULL ELSE (id % 4) * 1000 END, (id % 2) * 5000, 1920,"
        " CASE WHEN id % 5 = 0 THEN 2160 WHEN id % 5 = 1 THEN NULL ELSE 1080 END"
        " FROM items WHERE guid LIKE 'order-%' AND id % 7 <> 0");
    // A second media for some films, so that the maximum matters. Its 2500 ms beats a first media
    // of 0, 1000 or 2000 ms but not one of 3000, so the larger duration is sometimes the older row
    // and sometimes the newer.
    exec(
        "INSERT INTO media(item_id, duration_ms, bitrate, width, height)"
        " SELECT id, 2500, 20000, 3840, 2160 FROM items WHERE guid LIKE 'order-%' AND id % 11 = 0");
    // Films with id % 3 = 1 get no state row and the others a view count of 0 or 2. A missing row
    // and a count of 0 must tie in the playCount order, while for the last view a missing row
    // counts as NULL.
    exec(
        "INSERT INTO user_item_state(principal_id, item_id, watched, view_count, rating, last_viewed_at, updated_at)"
        " SELECT 'alice', id, 1, id % 3, CASE WHEN id % 2 = 0 THEN NULL ELSE id % 4 END,"
        " CASE WHEN id % 5 = 0 THEN NULL ELSE 100 + id % 6 END, 1 FROM items WHERE guid LIKE 'order-%' AND id % 3 <> "
        "1");
  }

  // Films "deep-1" to "deep-count" with the sort title and time added that the expressions of k
  // give them.
  void deepFilms(int count, const std::string& sortTitle, const std::string& addedAt) {
    // Both expressions are pasted into the statement as SQL, not bound, which is why they can use
    // k. Text therefore needs its own quotes: "'deep ' || (k % 101)" gives 'deep 5' for k = 106.
    exec("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < " + id(count) +
         ") INSERT INTO items(library_id, metadata_type, guid, title, sort_title, added_at, updated_at) SELECT " +
         id(films_) + ", 'movie', 'deep-' || k, 'Deep', " + sortTitle + ", " + addedAt + ", 1 FROM n");
  }

  std::vector<int64_t> plainPage(int64_t lib, const ItemFilter& filter, std::string_view key, bool desc, int64_t offset,
                                 int64_t limit) {
    const auto where = browseWhere(lib, std::nullopt, &filter, alice);
    const auto order = plainOrder(key, desc, filter.LibraryType == "show");
    // Values must be bound in the order of the placeholders in the text: the principal of the
    // joined state row, the filter's, those of the order terms, then limit and offset. One out of
    // place would shift all that follow.
    db::Values values{std::string(alice)};
    appendValues(values, where.values);
    appendValues(values, order.values);
    values.emplace_back(limit);
    values.emplace_back(offset);
    std::vector<int64_t> out;
    // Runs the statement from the tables each time. SQLite takes a negative limit as no limit, so
    // a limit of -1 gives the rest of the list from the offset on.
    auto st = dbs_.catalogue->Query(
        ctx_, std::string(pageSQL) + where.text + " ORDER BY " + order.text + " LIMIT ? OFFSET ?");
    EXPECT_TRUE(st) << st.error().Message();
    if (!st) return out;
    st->BindAll(values);
    EXPECT_TRUE(st->Each([&](const db::Row& row) { out.push_back(row.Int64(0)); }));
    return out;
  }

  // The query plan of a page of the library in the given order, one line per step.
  std::string pagePlan(int64_t lib, const std::string& type, std::string_view key, bool desc) {
    ItemFilter filter;
    filter.LibraryType = type;
    const auto where = browseWhere(lib, std::nullopt, &filter, alice);
    // Takes orderSQL, the terms the store sorts by, and not the plain ones: the plan is to tell
    // how the store's order is run, not whether its result is right.
    const auto order = orderSQL({std::string(key), desc, 0}, type, alice);
    std::string plan;
    auto st = dbs_.catalogue->Query(ctx_, "EXPLAIN QUERY PLAN " + std::string(pageSQL) + where.text + " ORDER BY " +
                                              order.text + " LIMIT ? OFFSET ?");
    EXPECT_TRUE(st) << st.error().Message();
    if (!st) return plan;
    db::Values values{std::string(alice)};
    appendValues(values, where.values);
    appendValues(values, order.values);
    values.emplace_back(int64_t(50));
    values.emplace_back(int64_t(0));
    st->BindAll(values);
    // Column 3 of EXPLAIN QUERY PLAN is the text of the step. The statement itself isn't run, so
    // no item ids come back.
    EXPECT_TRUE(st->Each([&](const db::Row& row) { plan += row.Text(3) + "\n"; }));
    return plan;
  }

  // Every sort key's pages, both directions, in both libraries, with and without a filter.
  void expectPagesAsPlain(const std::string& step) {
    SCOPED_TRACE(step);
    ItemFilter pg;
    // The empty string is in the list so that items without a content rating pass the filter too.
    // They are the ones that go last in the content rating order.
    pg.ContentRatings = {"PG", "Unrated", ""};
    for (const auto& [lib, type] : {std::pair{films_, std::string("movie")}, std::pair{shows_, std::string("show")}}) {
      ItemFilter all, some = pg;
      all.LibraryType = some.LibraryType = type;
      for (const ItemFilter* filter : {&all, &some}) {
        const int64_t total = plainCount(lib, *filter, alice);
        // Walks the store's own list of keys, so a key added there is tested here at once and
        // needs its terms in plainOrder.
        for (const auto& sk : SortKeys) {
          for (bool desc : {false, true}) {
            // Pages of 7 that overlap from first to last (short) one, the rest of the list with no
            // limit, and the whole list at once.
            std::vector<std::pair<int64_t, int64_t>> pages{{total / 2, -1}, {0, total + 1}};
            // Steps of 6 with a limit of 7 make neighbouring pages share one row, so a jump or a
            // repeat at a page's edge shows. With a total of 10 the offsets are 0, 6 and 12: a
            // full page, a short one of 4 rows and an empty one past the end.
            for (int64_t offset = 0; offset < total + 7; offset += 6) pages.emplace_back(offset, 7);
            for (const auto& [offset, limit] : pages) {
              auto page = store_->ListLibraryItems(ctx_, alice, lib, std::nullopt, filter,
                                                   {std::string(sk.Key), desc, uint32_t{kSeed}}, offset, limit);
              ASSERT_TRUE(page) << page.error().Message();
              EXPECT_EQ(ids(*page), plainPage(lib, *filter, sk.Key, desc, offset, limit))
                  << type << " " << sk.Key << (desc ? " desc" : " asc") << " offset " << offset
                  << (filter == &some ? " filtered" : "");
            }
          }
        }
      }
    }
  }
};

TEST_F(BrowseOrderTest, EverySortPagesAsItsPlainStatement) {
  // The steps address films as first + 1, first + 2 and so on, which relies on the ids of one
  // insert following each other.
  const int64_t first = scalar("SELECT min(id) FROM items WHERE guid LIKE 'order-%'");
  struct Step {
    std::string name, sql;
  };
  // The media maxima that items keep follow every kind of media write.
  const std::vector<Step> steps = {
      {"as seeded", ""},
      {"a media's duration, bit rate and size",
       "UPDATE media SET duration_ms = 9000, bitrate = 1, width = 1280, height = 720 WHERE item_id = " + id(first)},
      {"a second media", "INSERT INTO media(item_id, duration_ms, bitrate, width, height) VALUES (" + id(first + 1) +
                             ", 99000, 99, 7680, 4320)"},
      {"a media moved to another film",
       "UPDATE media SET item_id = " + id(first + 2) + " WHERE item_id = " + id(first + 1)},
      {"a media removed", "DELETE FROM media WHERE item_id = " + id(first + 4)},
      {"a film deleted with its media", "DELETE FROM items WHERE id = " + id(first + 5)},
      // Many items at one value, in both directions, follow their titles as the state rows keep them.
      {"many films at one count",
       "UPDATE user_item_state SET view_count = 2, rating = 5 WHERE principal_id = 'alice' AND item_id % 4 <> 0"},
      {"state rows added",
       "INSERT INTO user_item_state(principal_id, item_id, watched, view_count, rating, last_viewed_at, updated_at)"
       " SELECT 'alice', id, 1, 2, 5, 104, 1 FROM items WHERE guid LIKE 'order-%' AND id % 3 = 1 AND id % 2 = 0"},
      {"a state row moved to another item",
       "UPDATE user_item_state SET item_id = (SELECT min(id) FROM items WHERE guid LIKE 'order-%' AND id % 6 = 1)"
       " WHERE principal_id = 'alice' AND item_id = (SELECT max(item_id) FROM user_item_state"
       " WHERE principal_id = 'alice' AND view_count = 2)"},
      {"sort titles changed",
       "UPDATE items SET sort_title = CASE WHEN parent_id IS NULL AND library_id = " + id(shows_) +
           " THEN 'a ' || sort_title ELSE 'order 0' END WHERE (guid LIKE 'order-%' AND id % 10 = 3) OR id = " +
           id(show_)},
      // Counts run above zero, at zero and below; each run of a page starts where the last ended.
      {"view counts below zero",
       "UPDATE user_item_state SET view_count = -1 - item_id % 2 WHERE principal_id = 'alice' AND item_id % 5 = 2"},
  };
  // The first step writes nothing, so the pages are also compared on the data as seeded. After it,
  // each comparison comes on top of the pages the step before has already read.
  for (const auto& step : steps) {
    if (!step.sql.empty()) exec(step.sql);
    expectPagesAsPlain(step.name);
    if (HasFatalFailure()) return;
  }
}

// Deep pages are slices of the order's leading ids, kept across writes: they equal the plain
// statement before and after writes that move items (also writes the browse log leaves out),
// deeper than the ids kept, and with no limit.
TEST_F(BrowseOrderTest, DeepPagesFollowEveryWrite) {
  // 1200 films share 97 titles, 13 years and 17 times added, so long runs of equal values cross
  // the deep offsets and the tie terms decide what a page holds.
  exec(
      "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 1200)"
      " INSERT INTO items(library_id, metadata_type, guid, title, sort_title, year, rating, added_at, updated_at)"
      " SELECT " +
      id(films_) +
      ", 'movie', 'deep-' || k, 'Deep ' || (k % 97), 'deep ' || (k % 97), 1990 + k % 13,"
      " CASE WHEN k % 5 = 0 THEN NULL ELSE k % 11 END, 5000 + k % 17, 1 FROM n");
  exec(
      "INSERT INTO user_item_state(principal_id, item_id, watched, view_count, rating, last_viewed_at, updated_at)"
      " SELECT 'alice', id, 1, id % 3, CASE WHEN id % 2 = 0 THEN NULL ELSE id % 4 END, 100 + id % 9, 1"
      " FROM items WHERE guid LIKE 'deep-%' AND id % 4 = 0");
  ItemFilter all;
  all.LibraryType = "movie";
  const int64_t middle = scalar("SELECT id FROM items WHERE guid = 'deep-600'");
  // The first item after the middle film that has a state row, so that the update of a user's
  // state below finds a row to change.
  const int64_t viewed = scalar("SELECT min(item_id) FROM user_item_state WHERE item_id > " + id(middle));
  // Each moves an item within the orders: written afresh (with n) after every read.
  const std::vector<std::pair<std::string, std::function<std::string(int)>>> writes = {
      {"a provider rating",
       [&](int n) { return "UPDATE items SET rating = " + id(n % 12) + " WHERE id = " + id(middle); }},
      {"a year", [&](int n) { return "UPDATE items SET year = " + id(1900 + n) + " WHERE id = " + id(middle); }},
      {"a time added and a sort title",
       [&](int n) {
         return "UPDATE items SET added_at = " + id(n) + ", sort_title = 'deep " + id(n % 97) +
                "' WHERE id = " + id(middle + 1);
       }},
      {"a user's state",
       [&](int n) {
         return "UPDATE user_item_state SET view_count = " + id(n % 5) + ", rating = " + id(n % 4) +
                ", last_viewed_at = " + id(100 + n % 9) + " WHERE item_id = " + id(viewed);
       }},
      {"films deleted", [&](int n) { return "DELETE FROM items WHERE guid = 'deep-" + id(700 + n) + "'"; }},
  };
  int n = 0;
  // 7 keys, 2 directions and 5 writes make 70 rounds, and n never starts again. The delete is the
  // fifth write, so it takes 'deep-705', 'deep-710' and so on to 'deep-770', a different film each
  // time.
  for (std::string_view key : {"title", "added", "year", "rating", "playCount", "userRating", "played"}) {
    for (bool desc : {false, true}) {
      for (const auto& [name, write] : writes) {
        const ItemOrder order{std::string(key), desc, 0};
        // The deep page read first keeps the order's leading ids; the write must move them.
        ASSERT_TRUE(store_->ListLibraryItems(ctx_, alice, films_, std::nullopt, &all, order, 1000, 7));
        exec(write(++n));
        // Counted after the write, since a delete shortens the list and two of the offsets below
        // are measured from its end.
        const int64_t total = plainCount(films_, all, alice);
        // In turn: a page at the depth read before, the page right after it, a larger one further
        // down, the short last page of 3 rows, the rest with no limit, and an offset past the end
        // that must give an empty page.
        for (const auto& [offset, limit] : std::vector<std::pair<int64_t, int64_t>>{
                 {1000, 7}, {1007, 7}, {1090, 50}, {total - 3, 7}, {1003, -1}, {total + 5, 7}}) {
          auto page = store_->ListLibraryItems(ctx_, alice, films_, std::nullopt, &all, order, offset, limit);
          ASSERT_TRUE(page) << page.error().Message();
          EXPECT_EQ(ids(*page), plainPage(films_, all, key, desc, offset, limit))
              << name << ": " << key << (desc ? " desc" : " asc") << " offset " << offset << " limit " << limit;
        }
      }
    }
  }
}

// The kept leading ids of every order follow each kind of write that can move an item in it:
// after each write, the deep pages (read from the ids kept before it) equal a fresh read by a
// store that has kept nothing (whose pages equal the plain statements, above), in both
// libraries, both directions, with and without a filter on the user's state. The film library
// is longer than the ids kept; the show library is kept whole.
TEST_F(BrowseOrderTest, KeptDeepPagesEqualAFreshReadAfterEveryKindOfWrite) {
  // With 2300 films added, the deepest page below, 2040 to 2099, is still a full one in the
  // unfiltered film library.
  exec(
      "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 2300)"
      " INSERT INTO items(library_id, metadata_type, guid, title, sort_title, year, rating, release_date,"
      " content_rating, added_at, updated_at) SELECT " +
      id(films_) +
      ", 'movie', 'deep-' || k, 'Deep ' || (k % 97), 'deep ' || (k % 97), 1990 + k % 13,"
      " CASE WHEN k % 5 = 0 THEN NULL ELSE k % 11 END, CASE WHEN k % 4 = 0 THEN NULL ELSE '2001-0' || (1 + k % 3)"
      " || '-01' END, CASE k % 4 WHEN 0 THEN '' WHEN 1 THEN 'PG' WHEN 2 THEN 'R' ELSE 'Other' END, 5000 + k % 17, 1"
      " FROM n");
  exec(
      "INSERT INTO media(item_id, duration_ms, bitrate, width, height) SELECT id, (id % 7) * 1000, (id % 5) * 100,"
      " 1920, CASE WHEN id % 3 = 0 THEN 2160 ELSE 1080 END FROM items WHERE guid LIKE 'deep-%' AND id % 4 <> 0");
  // Each added show has one season, and a season whose id divides by 7 gets no episode. Those
  // shows have no newest episode and no media, so the show orders have NULLs to place too. The
  // inserts depend on each other and must run in this sequence.
  exec(
      "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 1100)"
      " INSERT INTO items(library_id, metadata_type, guid, title, sort_title, year, rating, release_date,"
      " content_rating, added_at, updated_at) SELECT " +
      id(shows_) +
      ", 'show', 'dshow-' || k, 'Show ' || (k % 89), 'show ' || (k % 89), 1990 + k % 7,"
      " CASE WHEN k % 6 = 0 THEN NULL ELSE k % 9 END, NULL, CASE k % 3 WHEN 0 THEN 'TV-MA' ELSE 'TV-PG' END,"
      " 6000 + k % 13, 1 FROM n;"
      " INSERT INTO items(library_id, metadata_type, parent_id, guid, title, sort_title, idx, added_at, updated_at)"
      " SELECT library_id, 'season', id, 'dseason-' || id, 'Season 1', 'season 1', 1, 1, 1 FROM items"
      " WHERE guid LIKE 'dshow-%';"
      " INSERT INTO items(library_id, metadata_type, parent_id, guid, title, sort_title, idx, added_at, updated_at)"
      " SELECT library_id, 'episode', id, 'dep-' || id, 'Episode', 'episode', 1, 7000 + id % 23, 1 FROM items"
      " WHERE guid LIKE 'dseason-%' AND id % 7 <> 0;"
      " INSERT INTO media(item_id, duration_ms, bitrate, width, height) SELECT id, (id % 5) * 1000, (id % 3) * 100,"
      " 1280, CASE WHEN id % 2 = 0 THEN 720 ELSE 1080 END FROM items WHERE guid LIKE 'dep-%' AND id % 3 <> 0;"
      " INSERT INTO user_item_state(principal_id, item_id, watched, view_count, last_viewed_at, rating, updated_at)"
      " SELECT 'alice', id, id % 2, id % 4, 100 + id % 11, CASE WHEN id % 3 = 0 THEN id % 5 END, 1 FROM items"
      " WHERE (guid LIKE 'dep-%' AND id % 2 = 0) OR (guid LIKE 'deep-%' AND id % 3 = 0)"
      " OR (guid LIKE 'dshow-%' AND id % 5 = 0)");

  auto item = [&](const std::string& guid) { return scalar("SELECT id FROM items WHERE guid = '" + guid + "'"); };
  // The items that the writes below aim at. The deletes further down take 'deep-1400' and up, so
  // these three films stay in the library throughout.
  const int64_t film = item("deep-1150"), viewedFilm = item("deep-1200"), playedFilm = item("deep-1300");
  const int64_t show = item("dshow-550");
  const int64_t season = scalar("SELECT id FROM items WHERE parent_id = ?", show);
  // The show's season may be one of those left without an episode, so the test adds one under a
  // guid of its own. The writes to an episode then surely have a target.
  exec(
      "INSERT INTO items(library_id, metadata_type, parent_id, guid, title, sort_title, idx, added_at, updated_at)"
      " VALUES (" +
      id(shows_) + ", 'episode', " + id(season) + ", 'dep-mid', 'Episode', 'episode', 2, 7001, 1)");
  const int64_t episode = item("dep-mid");
  // The film may have been left without media as well. The small values written here give the
  // later updates of duration, bit rate and size a row to change on both items.
  exec("INSERT INTO media(item_id, duration_ms, bitrate, width, height) VALUES (" + id(film) + ", 1, 1, 640, 360), (" +
       id(episode) + ", 1, 1, 640, 360)");

  struct Write {
    std::string name;
    std::function<void(int)> apply;
  };
  // Takes any result type. The assertion is fatal but leaves just this lambda, so the loop that
  // applies the writes checks HasFatalFailure after each.
  auto written = [](const auto& r) { ASSERT_TRUE(r) << r.error().Message(); };
  auto sql = [&](std::string text) { return [&, text](int) { exec(text); }; };
  // Sets columns of the film and the show; {n} in the text stands for the write's number.
  auto both = [&](const std::string& set) {
    // The text is captured by value, because the returned function is called long after the
    // parameter is gone. The other captures are locals of the test, which outlive the list of
    // writes.
    return [&, set](int n) {
      std::string text = set;
      // Replaces each {n} until none is left; the number put in has no braces, so the search ends.
      // For n = 20 the time added becomes "5000 + 20 * 5 % 19", which SQLite works out as 5005.
      // The work is done on a copy, so the pattern is there again for the next call.
      for (auto at = text.find("{n}"); at != std::string::npos; at = text.find("{n}")) text.replace(at, 3, id(n));
      // Changes a film and a show in one statement, so the same list of writes serves both
      // libraries.
      exec("UPDATE items SET " + text + " WHERE id IN (" + id(film) + ", " + id(show) + ")");
    };
  };
  const std::vector<Write> writes = {
      {"a sort title", both("sort_title = 'deep ' || ({n} * 37 % 97)")},
      {"a time added", both("added_at = 5000 + {n} * 5 % 19")},
      {"a year", both("year = CASE WHEN {n} % 4 = 0 THEN NULL ELSE 1988 + {n} % 15 END")},
      {"a release date",
       both("release_date = CASE WHEN {n} % 3 = 0 THEN NULL ELSE '2001-0' || (1 + {n} % 4) || '-01' END")},
      {"a provider rating", both("rating = CASE WHEN {n} % 5 = 0 THEN NULL ELSE {n} % 12 END")},
      {"a content rating",
       both("content_rating = CASE {n} % 4 WHEN 0 THEN '' WHEN 1 THEN 'G' WHEN 2 THEN 'NC-17' ELSE 'TV-MA' END")},
      {"a media's duration, bit rate and size",
       [&](int n) {
         exec("UPDATE media SET duration_ms = " + id(n * 1300 % 9000) + ", bitrate = " + id(n * 70 % 600) +
              ", width = 3840, height = " + id(n % 2 ? 2160 : 480) + " WHERE item_id IN (" + id(film) + ", " +
              id(episode) + ")");
       }},
      {"a media added or removed",
       [&](int n) {
         if (n % 2)
           exec("INSERT INTO media(item_id, duration_ms, bitrate, width, height) VALUES (" + id(viewedFilm) +
                ", 99000, 9000, 7680, 4320), (" + id(episode) + ", 99000, 9000, 7680, 4320)");
         else exec("DELETE FROM media WHERE duration_ms = 99000");
       }},
      {"a scrobble",
       [&](int n) {
         written(store_->SetWatched(ctx_, alice, viewedFilm, n % 3 != 0));
         written(store_->SetWatched(ctx_, alice, episode, n % 3 != 0));
       }},
      {"a progress report",
       [&](int n) {
         // The clock is set from n, so time moves on from one report to the next, which matters
         // for the order by last view.
         clock_ = 1'900'000'000'000 + n;
         written(store_->ApplyTimeline(ctx_, alice, playedFilm, "playing", 500 + n, 100000, 0.9));
         written(store_->ApplyTimeline(ctx_, alice, episode, "playing", 500 + n, 100000, 0.9));
       }},
      {"a user rating",
       [&](int n) {
         written(store_->SetRating(ctx_, alice, film, double(n % 10)));
         written(store_->SetRating(ctx_, alice, show, double(n % 7)));
       }},
      {"another user's scrobble",
       [&](int) {
         // Writes for bob while the pages are read for alice. His views of the film and the
         // episode must not move anything in her orders.
         written(store_->SetWatched(ctx_, bob, film, true));
         written(store_->SetWatched(ctx_, bob, episode, true));
       }},
      {"a state row removed or made",
       [&](int n) {
         if (n % 2)
           exec("DELETE FROM user_item_state WHERE principal_id = 'alice' AND item_id IN (" + id(viewedFilm) + ", " +
                id(episode) + ")");
         else state(alice, viewedFilm, true, 0, 1'950'000'000'000, 9);
       }},
      {"an item soft-deleted or back",
       sql("UPDATE items SET deleted_at = CASE WHEN deleted_at IS NULL THEN 5 END WHERE id IN (" + id(playedFilm) +
           ", " + id(episode) + ")")},
      {"items added",
       [&](int n) {
         // The title is one of the 97 in use, so the new film falls inside the order and not at
         // its end: n = 15 gives 165 % 97 = 68 and thus 'deep 68'. The number in the guid keeps
         // the rows of different rounds apart.
         exec(
             "INSERT INTO items(library_id, metadata_type, guid, title, sort_title, year, added_at, updated_at)"
             " VALUES (" +
             id(films_) + ", 'movie', 'deep-new-" + id(n) + "', 'New', 'deep " + id(n * 11 % 97) + "', 2000, " +
             id(5000 + n % 17) + ", 1)");
         exec(
             "INSERT INTO items(library_id, metadata_type, parent_id, guid, title, sort_title, idx, added_at,"
             " updated_at) VALUES (" +
             id(shows_) + ", 'episode', " + id(season) + ", 'dep-new-" + id(n) + "', 'New', 'new', 9, " +
             id(7000 + n * 3 % 29) + ", 1)");
       }},
      {"items deleted",
       [&](int n) {
         // Takes out a film between 'deep-1400' and 'deep-2299' and the episode that the write
         // just before added, whose number is n - 1. This works only while the two writes stand
         // next to each other in the list.
         exec("DELETE FROM items WHERE guid IN ('deep-" + id(1400 + n % 900) + "', 'dep-new-" + id(n - 1) + "')");
       }},
      {"many items at once", sql("UPDATE items SET year = COALESCE(year, 1990) + 1, rating = COALESCE(rating, 0) + 1"
                                 " WHERE guid LIKE 'deep-%' AND id % 10 = 3")},
      {"a preference", [&](int n) { written(store_->SetCloudState(ctx_, "pref:x", id(n))); }},
  };

  ItemFilter unwatchedFilms;
  unwatchedFilms.LibraryType = "movie";
  unwatchedFilms.Watched = false;
  int n = 0;
  for (const auto& [lib, type] : {std::pair{films_, std::string("movie")}, std::pair{shows_, std::string("show")}}) {
    ItemFilter all;
    all.LibraryType = type;
    for (const ItemFilter* filter : {&all, &unwatchedFilms}) {
      // The second filter is bound to the film library by its type, so it makes no sense for shows
      // and is passed over there.
      if (filter == &unwatchedFilms && type != "movie") continue;
      for (const auto& sk : SortKeys) {
        // The random order rests on id and seed alone, so none of the columns and states written
        // here could move an item in it.
        if (sk.Key == "random") continue;
        for (bool desc : {false, true}) {
          const ItemOrder order{std::string(sk.Key), desc, 0};
          const std::string what =
              type + " " + std::string(sk.Key) + (desc ? " desc" : " asc") + (filter == &all ? "" : " unwatched");
          // Keeps the order's leading ids, then follows them through every write.
          written(store_->ListLibraryItems(ctx_, alice, lib, std::nullopt, filter, order, 1000, 50));
          if (HasFatalFailure()) return;
          for (const auto& w : writes) {
            SCOPED_TRACE(what + " after " + w.name);
            // n runs on over all keys, directions and filters, so each write gets a number of its
            // own and the names of added rows never meet again.
            w.apply(++n);
            if (HasFatalFailure()) return;
            // A store that has kept nothing reads the order afresh.
            Store fresh(dbs_.catalogue, dbs_.stats);
            // The first page lies where the earlier read was, the others further down. In the show
            // library, with little more than 1100 shows, the second is cut short by the end and
            // the third is past it, so these cases are compared as well.
            for (const auto& [offset, limit] :
                 std::vector<std::pair<int64_t, int64_t>>{{1000, 50}, {1050, 100}, {2040, 60}}) {
              auto page = store_->LibraryPageIDs(ctx_, alice, lib, std::nullopt, filter, order, offset, limit);
              auto want = fresh.LibraryPageIDs(ctx_, alice, lib, std::nullopt, filter, order, offset, limit);
              ASSERT_TRUE(page && want);
              EXPECT_EQ(*page, *want) << what << " after " << w.name << " (" << n << "), offset " << offset;
            }
          }
        }
      }
    }
  }
}

// A write moves the kept ids instead of dropping them: a change made behind the pool's back,
// which no log names and no generation counts, stays unseen in the kept ids across a user's
// write of another item, and shows once a logged write names its item.
TEST_F(BrowseOrderTest, AWriteMovesTheKeptIdsInsteadOfReadingThemAgain) {
  // Numbers from 10001 to 11200 all have five digits, so the order as text is the order of k. That
  // puts 'deep-1010', titled 'deep 11010', inside the page of 50 that starts at offset 1000.
  deepFilms(1200, "'deep ' || (10000 + k)", "5000");
  ItemFilter all;
  all.LibraryType = "movie";
  const int64_t moved = scalar("SELECT id FROM items WHERE guid = 'deep-1010'");
  for (std::string_view key : {"title", "playCount"}) {
    const ItemOrder order{std::string(key), false, 0};
    auto page = [&] {
      auto p = store_->ListLibraryItems(ctx_, alice, films_, std::nullopt, &all, order, 1000, 50);
      EXPECT_TRUE(p) << p.error().Message();
      return p ? ids(*p) : std::vector<int64_t>{};
    };
    const auto before = page();
    // The film has to be on the page before the hidden change. If it weren't, the page could stay
    // the same for that reason alone and the comparison below would prove nothing.
    ASSERT_NE(std::find(before.begin(), before.end(), moved), before.end()) << key;

    // A connection of its own, outside the catalogue's pool, so the pool has no part in the write
    // that follows.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(dbs_.catalogue->Path().c_str(), &raw), SQLITE_OK);
    // Switches triggers off for this connection alone. The update then sets off none of the
    // triggers that would otherwise follow a change of the sort title.
    ASSERT_EQ(sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr), SQLITE_OK);
    // 'a' sorts before all the 'deep' titles, so a fresh read would take the film off the page.
    // That makes it plain whether the ids were moved or read again.
    EXPECT_EQ(sqlite3_exec(raw, ("UPDATE items SET sort_title = 'a' WHERE id = " + id(moved)).c_str(), nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    ASSERT_TRUE(store_->SetWatched(ctx_, alice, film_[0], true));
    EXPECT_EQ(page(), before) << key << ": the kept ids were read again";

    // The year isn't part of either order. What counts is that this ordinary write names the film
    // in the log: the store has to place it anew, and then finds the title written behind its
    // back.
    exec("UPDATE items SET year = 1999 WHERE id = " + id(moved));
    const auto after = page();
    EXPECT_EQ(after, plainPage(films_, all, key, false, 1000, 50)) << key;
    EXPECT_EQ(std::find(after.begin(), after.end(), moved), after.end()) << key;
    // Puts back the title the film was made with, 10000 + 1010, and its empty year, so that the
    // round for the second key starts from the same order.
    exec("UPDATE items SET sort_title = 'deep 11010', year = NULL WHERE id = " + id(moved));
  }
}

// Readers of deep pages share the kept ids while a player's reports and scrobbles commit: every
// page they read is whole (no id twice, none missing), and once the writes are in, the kept ids
// give what a fresh read gives.
TEST_F(BrowseOrderTest, KeptDeepPagesFollowWritesUnderConcurrentReaders) {
  deepFilms(1300, "'deep ' || (k % 101)", "5000 + k % 7");
  ItemFilter all;
  all.LibraryType = "movie";
  const int64_t first = scalar("SELECT min(id) FROM items WHERE guid LIKE 'deep-%'");
  // Shared by all threads without a lock, so it must be atomic; a plain bool written here and read
  // in the readers would be a data race.
  std::atomic<bool> done = false;
  std::vector<std::thread> readers;
  // One string per reader, so no two threads write to the same one. The test reads them only after
  // the join.
  std::vector<std::string> faults(4);
  for (std::size_t r = 0; r < faults.size(); ++r)
    readers.emplace_back([&, r] {
      // Two readers take each order, so the kept ids of one order are shared by two threads while
      // those of another are in use beside them.
      const ItemOrder order{r % 2 ? "playCount" : "played", true, 0};
      while (!done.load()) {
        auto page = store_->LibraryPageIDs(ctx_, alice, films_, std::nullopt, &all, order, 1000, 50);
        if (!page) {
          faults[r] = page.error().Message();
          return;
        }
        auto sorted = *page;
        std::sort(sorted.begin(), sorted.end());
        // Sorting a copy puts equal ids next to each other, where adjacent_find sees them. The
        // library has over 1300 films and no write removes one, so the page from 1000 to 1049 must
        // always hold 50 ids.
        if (sorted.size() != 50u || std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
          faults[r] = "a page of " + std::to_string(page->size()) + " with an id twice or missing";
      }
    });
  // The films lie 31 apart and the last is first + 1209, still one of the 1300 added. Odd rounds
  // scrobble and even rounds report progress, so both kinds of write meet the readers.
  for (int n = 0; n < 40; ++n) {
    clock_ = 1'900'000'000'000 + n;
    if (n % 2) {
      auto w = store_->SetWatched(ctx_, alice, first + n * 31, true);
      // Not a fatal assertion: that would return while the readers still run, and destroying a
      // thread that hasn't been joined ends the whole program.
      EXPECT_TRUE(w) << w.error().Message();
    } else {
      auto w = store_->ApplyTimeline(ctx_, alice, first + n * 31, "playing", 500, 100000, 0.9);
      EXPECT_TRUE(w) << w.error().Message();
    }
  }
  // Must come before the join, because readers leave their loop only when they see the flag or
  // meet an error.
  done = true;
  for (auto& t : readers) t.join();
  for (const auto& f : faults) EXPECT_EQ(f, "");
  Store fresh(dbs_.catalogue, dbs_.stats);
  for (std::string_view key : {"played", "playCount"}) {
    const ItemOrder order{std::string(key), true, 0};
    auto kept = store_->LibraryPageIDs(ctx_, alice, films_, std::nullopt, &all, order, 1000, 50);
    auto want = fresh.LibraryPageIDs(ctx_, alice, films_, std::nullopt, &all, order, 1000, 50);
    ASSERT_TRUE(kept && want);
    EXPECT_EQ(*kept, *want) << key;
  }
}

// SQLite names a "TEMP B-TREE" in the plan when it has to sort rows itself. If the text is
// missing, the rows come out of an index in the right order, and a page needn't read and sort the
// whole library. The keys on user state aren't in the list.
TEST_F(BrowseOrderTest, SortsOnItemColumnsWalkAnIndexInsteadOfSortingTheLibrary) {
  for (std::string_view key :
       {"title", "added", "year", "released", "rating", "contentRating", "duration", "bitrate", "resolution"}) {
    for (bool desc : {false, true}) {
      const std::string plan = pagePlan(films_, "movie", key, desc);
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << key << (desc ? " desc" : " asc") << "\n" << plan;
    }
  }
}

TEST_F(BrowseOrderTest, ShowSortsOnUserStateReadEachShowsKeptRow) {
  for (std::string_view key : {"played", "playCount"}) {
    // The expected text holds the alias us and the two key columns in their order, so renaming the
    // alias in the store's SQL breaks this test although the pages stay right.
    const std::string plan = pagePlan(shows_, "show", key, true);
    // One look-up by principal and show per show, never a walk of state rows or episodes.
    EXPECT_NE(plan.find("SEARCH us USING PRIMARY KEY (principal_id=? AND show_id=?)"), std::string::npos) << key << "\n"
                                                                                                          << plan;
    // e and u are the aliases of episodes and of their state rows in the plain form of these
    // orders. The space in front keeps the search to these names, so that " u USING" doesn't match
    // the wanted look-up in us.
    EXPECT_EQ(plan.find(" e USING"), std::string::npos) << key << "\n" << plan;
    EXPECT_EQ(plan.find(" u USING"), std::string::npos) << key << "\n" << plan;
  }
}

// The episode values each show keeps (media maxima, newest episode) and each user's latest view
// and view count per show, against the sub-queries of the sort table after every kind of write
// that can move them: the number of items and principals whose kept values differ.
TEST_F(KeptBrowseTest, ShowValuesKeptByWritesEqualTheirPlainStatements) {
  const std::string scope = mediaScopeSQL("show");
  const std::string episodes =
      "FROM items se JOIN items e ON e.parent_id = se.id WHERE se.parent_id = i.id AND e.deleted_at IS NULL";
  // The user comes from p.id of the statement around it, so one query can check all users against
  // all items instead of binding them one by one.
  const std::string states =
      "FROM items se JOIN items e ON e.parent_id = se.id JOIN user_item_state u ON u.item_id = e.id"
      " AND u.principal_id = p.id WHERE se.parent_id = i.id AND e.deleted_at IS NULL AND e.metadata_type = 'episode'";
  // IS NOT also compares NULL with a value. With <> such a pair would give NULL, the row would
  // drop out of the count, and a value kept for a show without episodes would go unnoticed. All
  // items are checked, not only shows.
  const std::string differingItems =
      "SELECT COUNT(*) FROM items i WHERE i.episodes_max_duration_ms IS NOT (SELECT MAX(m.duration_ms) FROM media m"
      " WHERE " +
      scope + ") OR i.episodes_max_bitrate IS NOT (SELECT MAX(m.bitrate) FROM media m WHERE " + scope +
      ") OR i.episodes_max_lines IS NOT (SELECT MAX(" + resLinesSQL("m") + ") FROM media m WHERE " + scope +
      ") OR i.episodes_added_at IS NOT (SELECT MAX(e.added_at) " + episodes + ")";
  // Pairs each of the three users with each item. A missing kept row reads as NULL for the time
  // and is taken as 0 for the count, so a show never viewed by a user passes with or without a
  // row.
  const std::string differingStates =
      "SELECT COUNT(*) FROM (SELECT 'alice' AS id UNION SELECT 'bob' UNION SELECT 'carol') p, items i"
      " WHERE (SELECT us.last_viewed_at FROM user_show_state us WHERE us.principal_id = p.id AND us.show_id = i.id)"
      " IS NOT (SELECT MAX(u.last_viewed_at) " +
      states +
      ") OR COALESCE((SELECT us.view_count FROM user_show_state us"
      " WHERE us.principal_id = p.id AND us.show_id = i.id), 0) IS NOT (SELECT COALESCE(SUM(u.view_count), 0) " +
      states + ")";
  // The statement above starts from items, so it can't see a row whose show is gone. This count
  // finds those, which matters once the steps start deleting.
  const std::string strayStates = "SELECT COUNT(*) FROM user_show_state WHERE show_id NOT IN (SELECT id FROM items)";
  // The copies of sort titles that the state rows keep for their indexes.
  const std::string differingTitles =
      "SELECT (SELECT COUNT(*) FROM user_item_state u JOIN items i ON i.id = u.item_id"
      " WHERE u.sort_title IS NOT i.sort_title) + (SELECT COUNT(*) FROM user_show_state us JOIN items i"
      " ON i.id = us.show_id WHERE us.sort_title IS NOT i.sort_title)";

  // Gives a sub-query for the item's media with the lowest id, worked out when the step runs,
  // because earlier steps add, move and remove media.
  auto media = [&](int64_t item) {
    return "(SELECT id FROM media WHERE item_id = " + id(item) + " ORDER BY id LIMIT 1)";
  };
  struct Step {
    std::string name;
    std::function<void()> write;
  };
  const std::vector<Step> steps = {
      {"nothing written", [] {}},
      {"episodes watched",
       [&] {
         // Views by two users over two shows, so the kept rows differ by user and by show, and a
         // value booked under the wrong one shows as a difference.
         ASSERT_TRUE(store_->SetWatched(ctx_, alice, s1_[0], true));
         ASSERT_TRUE(store_->SetWatched(ctx_, alice, s2_[1], true));
         ASSERT_TRUE(store_->SetWatched(ctx_, bob, special_, true));
         ASSERT_TRUE(store_->SetWatched(ctx_, bob, oddSpecial_, true));
       }},
      {"a playback report", [&] { ASSERT_TRUE(store_->ApplyTimeline(ctx_, bob, s1_[1], "playing", 500, 10000, 0.9)); }},
      {"a rating", [&] { ASSERT_TRUE(store_->SetRating(ctx_, "carol", s1_[2], 7.0)); }},
      {"a watched flag taken back", [&] { ASSERT_TRUE(store_->SetWatched(ctx_, alice, s1_[0], false)); }},
      {"a view count and time written", [&] { state(alice, s2_[0], true, 0, 1'900'000'000'000, 5); }},
      {"a state row removed",
       [&] { exec("DELETE FROM user_item_state WHERE principal_id = 'alice' AND item_id = " + id(s2_[1])); }},
      {"a state row moved to another item",
       [&] {
         exec("UPDATE user_item_state SET item_id = " + id(s2_[1]) +
              " WHERE principal_id = 'bob' AND item_id = " + id(special_));
       }},
      {"an episode's media longer, faster and larger",
       [&] {
         // Changes duration, bit rate and size in one update, so all three kept maxima have to
         // follow the same write.
         exec("UPDATE media SET duration_ms = 99000, bitrate = 77, width = 3840, height = 2160 WHERE id = " +
              media(s1_[1]));
       }},
      {"a second media of an episode",
       [&] {
         exec("INSERT INTO media(item_id, duration_ms, bitrate, width, height) VALUES (" + id(s2_[0]) +
              ", 120000, 5, 7680, 4320)");
       }},
      {"a media moved to a film",
       [&] {
         exec("UPDATE media SET item_id = " + id(film_[0]) + " WHERE id = " + media(s2_[0]) +
              " AND duration_ms = 120000");
       }},
      {"an episode's media removed", [&] { exec("DELETE FROM media WHERE item_id = " + id(s1_[1])); }},
      {"an episode added", [&] { episode(shows_, "Night Watch", 2, 3, "/media/shows/nw/s2e3.mkv", "nw-2-3"); }},
      {"an episode's time added", [&] { exec("UPDATE items SET added_at = 1 WHERE id = " + id(s2_[1])); }},
      {"a show's and an episode's sort titles changed",
       [&] {
         // The show's title is copied into the rows per show and the episode's into its own state
         // rows. Both are changed here, as the check on titles covers both tables.
         exec("UPDATE items SET sort_title = 'a night watch' WHERE id = " + id(show_));
         exec("UPDATE items SET sort_title = 'z episode' WHERE id = " + id(s1_[1]));
       }},
      {"an episode soft-deleted", [&] { exec("UPDATE items SET deleted_at = 5 WHERE id = " + id(s2_[0])); }},
      {"it comes back", [&] { exec("UPDATE items SET deleted_at = NULL WHERE id = " + id(s2_[0])); }},
      {"an episode retyped", [&] { exec("UPDATE items SET metadata_type = 'season' WHERE id = " + id(s1_[2])); }},
      {"an episode moved to another show",
       [&] {
         exec("UPDATE items SET parent_id = (SELECT parent_id FROM items WHERE id = " + id(oddSpecial_) +
              ") WHERE id = " + id(s2_[1]));
       }},
      {"a season moved to another show",
       [&] { exec("UPDATE items SET parent_id = " + id(oddShow_) + " WHERE id = " + id(season1_)); }},
      {"a season made top-level", [&] { exec("UPDATE items SET parent_id = NULL WHERE id = " + id(season0_)); }},
      {"an episode deleted", [&] { exec("DELETE FROM items WHERE id = " + id(s1_[0])); }},
      {"a season deleted with its episodes",
       [&] {
         // One statement deletes the season along with all its episodes, so the kept values must
         // come out right even though parent and children vanish together.
         exec("DELETE FROM items WHERE id IN (" + id(season2_) + ", " + id(s2_[0]) + ", (SELECT id FROM items" +
              " WHERE parent_id = " + id(season2_) + " AND id <> " + id(s2_[0]) + "))");
       }},
      {"a show deleted before its episodes",
       [&] {
         // The list names the show first, then its seasons, then their episodes. The season moved
         // here earlier is among them, so its episodes go too, and no kept row of the show may be
         // left behind.
         exec("DELETE FROM items WHERE id IN (SELECT " + id(oddShow_) +
              " UNION ALL SELECT id FROM items WHERE"
              " parent_id = " +
              id(oddShow_) +
              " UNION ALL SELECT e.id FROM items e JOIN items se ON"
              " se.id = e.parent_id WHERE se.parent_id = " +
              id(oddShow_) + ")");
       }},
      {"the library deleted", [&] { ASSERT_TRUE(store_->DeleteLibrary(ctx_, shows_)); }},
  };
  for (const auto& step : steps) {
    step.write();
    if (HasFatalFailure()) return;
    EXPECT_EQ(scalar(differingItems), 0) << step.name;
    EXPECT_EQ(scalar(differingStates), 0) << step.name;
    EXPECT_EQ(scalar(strayStates), 0) << step.name;
    EXPECT_EQ(scalar(differingTitles), 0) << step.name;
    // A count of zero differences would also hold if nothing were kept at all. These two checks
    // make sure that there are kept rows and values to compare.
    if (step.name == "a playback report") {
      // Both kinds of kept value are in play from here on.
      EXPECT_GT(scalar("SELECT COUNT(*) FROM user_show_state"), 1);
      EXPECT_GT(scalar("SELECT COUNT(*) FROM items WHERE episodes_max_duration_ms IS NOT NULL"), 1);
    }
  }
}

TEST_F(KeptBrowseTest, OnlyWritesThatCanChangeABrowseAnswerAreLogged) {
  // The highest sequence number tells whether a statement added to the log, without a look at what
  // the rows say.
  auto logged = [&] { return scalar("SELECT max(seq) FROM browse_changes"); };
  struct Case {
    std::string name, sql;
    // Whether the log must grow. Entries marked false change a column or table that the browse
    // answers don't read, or write the same value again.
    bool changes;
  };
  const std::vector<Case> cases = {
      {"watch state",
       "INSERT INTO user_item_state(principal_id, item_id, watched, updated_at) VALUES ('carol', " + id(film_[1]) +
           ", 1, 1)",
       false},
      {"a view",
       "INSERT INTO user_item_views(principal_id, item_id, viewed_at) VALUES ('carol', " + id(film_[1]) + ", 1)",
       false},
      {"a preference", "INSERT INTO cloud_state(key, value, updated_at) VALUES ('pref:x', '1', 1)", false},
      {"summary and provider rating", "UPDATE items SET summary = 'x', rating = 3 WHERE id = " + id(film_[0]), false},
      {"the same year again", "UPDATE items SET year = year WHERE id = " + id(film_[0]), false},
      {"a part's size", "UPDATE parts SET size_bytes = 5 WHERE id = (SELECT min(id) FROM parts)", false},
      {"a stream's bit rate", "UPDATE streams SET bitrate = 5 WHERE id = (SELECT min(id) FROM streams)", false},
      {"a year", "UPDATE items SET year = 1950 WHERE id = " + id(film_[0]), true},
      {"a time added", "UPDATE items SET added_at = 5 WHERE id = " + id(film_[0]), true},
      {"a sort title", "UPDATE items SET sort_title = 'zz' WHERE id = " + id(film_[0]), true},
      {"a stream's language", "UPDATE streams SET language = 'ita' WHERE id = (SELECT min(id) FROM streams)", true},
      {"a media width", "UPDATE media SET width = 10 WHERE id = (SELECT min(id) FROM media)", true},
      {"a tagging", "INSERT INTO taggings(tag_id, item_id) VALUES (3, " + id(film_[0]) + ")", true},
      {"a match removed", "DELETE FROM item_metadata_state WHERE item_id = " + id(film_[0]), true},
      {"an episode soft-deleted", "UPDATE items SET deleted_at = 5 WHERE id = " + id(s2_[0]), true},
  };
  // The cases run one after the other on the same data. Each is measured from the number just
  // before it, so the rows of earlier cases don't count.
  for (const auto& c : cases) {
    const int64_t before = logged();
    exec(c.sql);
    EXPECT_EQ(logged() != before, c.changes) << c.name;
  }
  // An episode's change is logged under its show.
  EXPECT_EQ(scalar("SELECT item_id FROM browse_changes ORDER BY seq DESC LIMIT 1"), show_);
}

// The order log names the rest of what can move an item in an order, with the principal whose
// state moved it (none for the catalogue's columns), under the top-level item.
TEST_F(KeptBrowseTest, OnlyWritesThatCanMoveAnItemInAnOrderAreLoggedForIt) {
  // Made before the first measurement, so these rows don't count as a case. The position of 500
  // matters: going on to 900 leaves the film in progress and isn't logged, while going back to 0
  // ends that and is.
  state("carol", film_[1], false, 500, 100, 1);
  state("carol", s1_[0], false, 500, 100, 1);
  auto last = [&] { return scalar("SELECT max(seq) FROM order_changes"); };
  struct Case {
    std::string name, sql;
    bool logged;
    int64_t item = 0;
    // Left empty, it stands for a NULL principal, the mark of a change to the catalogue and not to
    // a user's state.
    std::string principal;
  };
  const std::string carolFilm = " WHERE principal_id = 'carol' AND item_id = " + id(film_[1]);
  // Order matters: the film's state row is changed step by step and removed near the end, and an
  // update placed after that would find no row and log nothing.
  const std::vector<Case> cases = {
      {"a summary", "UPDATE items SET summary = 'x' WHERE id = " + id(film_[0]), false, 0, ""},
      {"a provider rating", "UPDATE items SET rating = 3 WHERE id = " + id(film_[0]), true, film_[0], ""},
      {"a release date", "UPDATE items SET release_date = '1999-01-01' WHERE id = " + id(film_[0]), true, film_[0], ""},
      {"a media's duration", "UPDATE media SET duration_ms = 7 WHERE item_id = " + id(film_[0]), true, film_[0], ""},
      {"an episode's media bit rate", "UPDATE media SET bitrate = 7 WHERE item_id = " + id(s1_[0]), true, show_, ""},
      {"a position further on", "UPDATE user_item_state SET view_offset_ms = 900" + carolFilm, false, 0, ""},
      {"a position back to none", "UPDATE user_item_state SET view_offset_ms = 0" + carolFilm, true, film_[1], "carol"},
      {"a stream choice", "UPDATE user_item_state SET audio_stream_index = 2" + carolFilm, false, 0, ""},
      {"the time of the row alone", "UPDATE user_item_state SET updated_at = 9" + carolFilm, false, 0, ""},
      {"a view", "UPDATE user_item_state SET view_count = 2, last_viewed_at = 200" + carolFilm, true, film_[1],
       "carol"},
      {"a user rating", "UPDATE user_item_state SET rating = 4" + carolFilm, true, film_[1], "carol"},
      {"watched", "UPDATE user_item_state SET watched = 1" + carolFilm, true, film_[1], "carol"},
      {"an episode's view",
       "UPDATE user_item_state SET last_viewed_at = 300 WHERE principal_id = 'carol' AND item_id = " + id(s1_[0]), true,
       show_, "carol"},
      {"a state row removed", "DELETE FROM user_item_state" + carolFilm, true, film_[1], "carol"},
      {"a state row made",
       "INSERT INTO user_item_state(principal_id, item_id, watched, updated_at) VALUES ('dave', " + id(film_[2]) +
           ", 0, 1)",
       true, film_[2], "dave"},
  };
  for (const auto& c : cases) {
    const int64_t before = last();
    exec(c.sql);
    EXPECT_EQ(last() != before, c.logged) << c.name;
    // If nothing was logged, the newest row belongs to an earlier case, and comparing its item
    // would say nothing about this one.
    if (!c.logged || last() == before) continue;
    EXPECT_EQ(scalar("SELECT item_id FROM order_changes ORDER BY seq DESC LIMIT 1"), c.item) << c.name;
    // A write may log more than one row, so the rows with the wanted principal are compared with
    // all rows since the write: both numbers must agree. IS works for NULL and for a name alike,
    // where = would never match NULL.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_changes WHERE seq > " + id(before) + " AND principal_id IS " +
                     (c.principal.empty() ? "NULL" : "'" + c.principal + "'")),
              scalar("SELECT COUNT(*) FROM order_changes WHERE seq > " + id(before)))
        << c.name;
  }
}

}  // namespace
}  // namespace orvo::store
