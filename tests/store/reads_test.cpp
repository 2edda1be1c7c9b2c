// Item rows, pages, children, search, GUID lookups, hubs and playback reads over a small catalogue.
#include <gmock/gmock.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "reads_fixture.h"

namespace orvo::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Reads the fixture's catalogue through the store and compares the answers with what was written.
// The first tests cover whole records, their trees of media, parts and streams, and paging; then
// come search, GUID lookups, the hubs, continue watching, next up and playback. Several reads keep
// results between calls, so those tests write in between and compare the kept answer with a fresh
// one or with SQLite's own ranking. Two rules recur: an absent library list allows everything
// while an empty one allows nothing, and soft-deleted items are not returned.
TEST_F(ReadsTest, ItemByIDFollowsAllowedLibrariesAndLiveness) {
  struct Case {
    const char* name;
    AllowedLibs allowed;
    bool found;
  };
  const std::vector<Case> cases = {
      {"absent list sees all", std::nullopt, true},
      {"own library", std::vector<int64_t>{films_}, true},
      {"both libraries", std::vector<int64_t>{shows_, films_}, true},
      {"empty list sees none", std::vector<int64_t>{}, false},
      {"other library only", std::vector<int64_t>{shows_}, false},
  };
  // A library that is not allowed gives a successful read with no item, not an error. The test
  // therefore checks the result first and the optional inside it second, so a failing statement
  // can't pass as "not found".
  for (const auto& c : cases) {
    auto it = store_->ItemByID(ctx_, alice, film_[0], c.allowed);
    ASSERT_TRUE(it) << c.name << ": " << it.error().Message();
    EXPECT_EQ(it->has_value(), c.found) << c.name;
  }
  // The absent library list below rules out the library check as the reason, so the missing item
  // can only come from deleted_at.
  exec("UPDATE items SET deleted_at = 5 WHERE id = " + id(film_[1]));
  auto gone = store_->ItemByID(ctx_, alice, film_[1], std::nullopt);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

TEST_F(ReadsTest, ItemByIDReadsTheWholeRecord) {
  // Sidecar and managed subtitles sort after the embedded streams.
  const int64_t part =
      scalar("SELECT p.id FROM parts p JOIN media m ON m.id = p.media_id WHERE m.item_id = ?", film_[0]);
  // The row with index 2000 is written before the one with index 1000, so insertion order would
  // give the wrong sequence. The film already has embedded streams 0, 1 and 2 from the fixture.
  exec("INSERT INTO streams(part_id, stream_index, type, codec, is_external, path, source) VALUES (" + id(part) +
       ", 2000, 'subtitle', 'webvtt', 1, '/assets/s.vtt', 'opensubtitles'), (" + id(part) +
       ", 1000, 'subtitle', 'subrip', 1, '/media/films/matrix.en.srt', NULL)");
  auto it = store_->ItemByID(ctx_, alice, film_[0], std::nullopt);
  ASSERT_TRUE(it && it->has_value());
  const ItemRow& r = **it;
  EXPECT_EQ(r.Title, "The Matrix");
  EXPECT_EQ(r.GUID, "orvo://movie/tmdb-603");
  EXPECT_EQ(r.MetadataType, "movie");
  EXPECT_EQ(r.Year, 1999);
  EXPECT_EQ(r.ContentRating, "R");
  EXPECT_EQ(r.Rating, 8.7);
  // The fixture tagged this film with Sci-Fi first and Action second, so this order shows that
  // genres are sorted by name. The ratings below show the same, with imdb before tmdb.
  EXPECT_EQ(r.Genres, (std::vector<std::string>{"Action", "Sci-Fi"}));
  ASSERT_EQ(r.Ratings.size(), 2u);
  EXPECT_EQ(r.Ratings[0], (ItemRating{"imdb", 8.7, std::nullopt}));
  EXPECT_EQ(r.Ratings[1], (ItemRating{"tmdb", 8.2, 100}));
  EXPECT_EQ(r.ExternalIDs, (std::map<std::string, std::string>{{"tmdb", "603"}}));
  // No state row exists yet for this user, and that must read as the default state rather than
  // fail or drop the item.
  EXPECT_EQ(r.State, UserState{});
  EXPECT_FALSE(r.ParentID.has_value());
  EXPECT_EQ(r.ChildCount, 0);
  ASSERT_EQ(r.Media.size(), 1u);
  EXPECT_EQ(r.Media[0].Width, 1920);
  ASSERT_EQ(r.Media[0].Parts.size(), 1u);
  EXPECT_EQ(r.Media[0].Parts[0].Path, "/media/films/matrix.mkv");
  EXPECT_EQ(r.Media[0].Parts[0].ProbeVersion, 3);
  const auto& streams = r.Media[0].Parts[0].Streams;
  std::vector<int64_t> indexes;
  for (const auto& s : streams) indexes.push_back(s.Index);
  EXPECT_THAT(indexes, ElementsAre(0, 1, 2, 1000, 2000));
  EXPECT_EQ(streams[1].Language, "eng");
  EXPECT_FALSE(streams[2].Path.has_value());
  // Position 4 in the sorted list is the stream with index 2000; position and stream index agree
  // only for the three embedded streams.
  EXPECT_EQ(streams[4].Source, "opensubtitles");
  EXPECT_TRUE(streams[4].External);

  // The asking principal's state, and nobody else's.
  state(bob, film_[0], true, 0, 77, 2);
  // There is no WHERE clause, but the row just written for bob is the only state row, so nobody
  // else gains a rating here.
  exec("UPDATE user_item_state SET rating = 9, audio_stream_index = 1, subtitle_stream_index = -1");
  auto asBob = store_->ItemByID(ctx_, bob, film_[0], std::nullopt);
  ASSERT_TRUE(asBob && asBob->has_value());
  // In order: watched, offset 0, two views, rating 9, last viewed at 77, audio stream 1 and
  // subtitle stream -1. The -1 is a stored value and has to come back as such, not as an absent
  // choice.
  EXPECT_EQ((*asBob)->State, (UserState{true, 0, 2, 9.0, 77, 1, -1}));
  auto asAlice = store_->ItemByID(ctx_, alice, film_[0], std::nullopt);
  EXPECT_EQ((*asAlice)->State, UserState{});
}

TEST_F(ReadsTest, MediaVersionsComeInIdOrderWithTheirOwnParts) {
  // A second version with a file of its own and a third without any part.
  exec("INSERT INTO media(id, item_id, width, height) VALUES (900, " + id(film_[0]) + ", 3840, 2160), (901, " +
       id(film_[0]) + ", 640, 360);" +
       "INSERT INTO parts(media_id, path, size_bytes, mtime_ns, content_hash, probe_version)"
       " VALUES (900, '/media/films/matrix-4k.mkv', 5, 1, 'h4k', 3)");
  auto page = store_->ListLibraryItems(ctx_, alice, films_, std::nullopt, nullptr, {"title", false, 0}, 0, 50);
  ASSERT_TRUE(page) << page.error().Message();
  // The film is looked up by id because its place in the page depends on the title sort, which
  // this test does not check.
  auto matrix = std::find_if(page->begin(), page->end(), [&](const ItemRow& r) { return r.ID == film_[0]; });
  ASSERT_NE(matrix, page->end());
  ASSERT_EQ(matrix->Media.size(), 3u);
  // The fixture's own version got its id from the database and the two added here have 900 and
  // 901, so ascending id puts the original file first whatever the versions' sizes are.
  EXPECT_LT(matrix->Media[0].ID, 900);
  EXPECT_EQ(matrix->Media[1].ID, 900);
  EXPECT_EQ(matrix->Media[2].ID, 901);
  ASSERT_EQ(matrix->Media[0].Parts.size(), 1u);
  EXPECT_EQ(matrix->Media[0].Parts[0].Path, "/media/films/matrix.mkv");
  ASSERT_EQ(matrix->Media[1].Parts.size(), 1u);
  EXPECT_EQ(matrix->Media[1].Parts[0].Path, "/media/films/matrix-4k.mkv");
  // A part without streams and, on the next line, a version without parts must stay in the tree
  // with empty lists. A read that joined the tables strictly would lose both.
  EXPECT_TRUE(matrix->Media[1].Parts[0].Streams.empty());
  EXPECT_TRUE(matrix->Media[2].Parts.empty());
  EXPECT_TRUE(matrix->ExternalIDs.empty());  // list reads leave them out

  // A page without any media row (shows carry none themselves) reads with empty trees.
  auto shows = store_->ListLibraryItems(ctx_, alice, shows_, std::nullopt, nullptr, {"title", false, 0}, 0, 50);
  ASSERT_TRUE(shows) << shows.error().Message();
  ASSERT_EQ(shows->size(), 2u);
  for (const auto& it : *shows) EXPECT_TRUE(it.Media.empty());

  // A soft-deleted episode is never read, not even under its live season.
  exec("UPDATE items SET deleted_at = 5 WHERE id = " + id(s1_[0]));
  auto gone = store_->ItemByID(ctx_, alice, s1_[0], std::nullopt);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  auto children = store_->ListChildren(ctx_, alice, season1_, std::nullopt, false, 0, 10);
  ASSERT_TRUE(children);
  EXPECT_EQ(ids(children->Items), (std::vector<int64_t>{s1_[1], s1_[2]}));
}

// The media tree, genres and ratings as one line: media, their parts, the parts' stream indexes.
std::string treeOf(const ItemRow& it) {
  // A part 940 with streams 0 and 1 in version 900 gives "m900[p940(0 1 )] ". Each stream index is
  // followed by a space, and a part without streams prints as "p930()". Genres and ratings follow
  // as names only, so a changed rating value does not show in this line.
  std::string out;
  for (const auto& m : it.Media) {
    out += "m" + std::to_string(m.ID) + "[";
    for (const auto& p : m.Parts) {
      out += "p" + std::to_string(p.ID) + "(";
      for (const auto& s : p.Streams) out += std::to_string(s.Index) + " ";
      out += ")";
    }
    out += "] ";
  }
  for (const auto& g : it.Genres) out += g + " ";
  for (const auto& r : it.Ratings) out += r.Provider + " ";
  return out;
}

TEST_F(ReadsTest, TreesComeInOrderWhateverOrderTheRowsWereWritten) {
  // Rows written out of order and interleaved between two films: a media version and parts
  // with lower ids written after higher ones, streams of two parts alternating and out of
  // index order, genres and ratings out of name order, genre names in lower case and beyond ASCII
  // (by bytes, as the database compares them).
  const int64_t media0 = scalar("SELECT id FROM media WHERE item_id = ?", film_[0]);
  const int64_t part0 = scalar("SELECT p.id FROM parts p WHERE p.media_id = ?", media0);
  const int64_t part1 =
      scalar("SELECT p.id FROM parts p JOIN media m ON m.id = p.media_id WHERE m.item_id = ?", film_[1]);
  // The fixture's streams of both parts go first, so that the tree holds just the indexes written
  // here. Part 950 gets its streams in the order 2000, 3, 1000, 0, 1 with rows of other parts in
  // between, and version 900 is inserted before 890.
  exec("DELETE FROM streams WHERE part_id IN (" + id(part0) + ", " + id(part1) + ");" +
       "INSERT INTO media(id, item_id) VALUES (900, " + id(film_[0]) + "), (890, " + id(film_[0]) + ");" +
       "INSERT INTO parts(id, media_id, path, size_bytes, mtime_ns, content_hash) VALUES"
       " (950, 900, '/media/films/m-b.mkv', 1, 1, 'hb'), (940, 900, '/media/films/m-a.mkv', 1, 1, 'ha'),"
       " (930, 890, '/media/films/m-c.mkv', 1, 1, 'hc');" +
       "INSERT INTO streams(part_id, stream_index, type) VALUES (950, 2000, 'subtitle'), (" + id(part1) +
       ", 1, 'audio'), (950, 3, 'audio'), (" + id(part0) + ", 1000, 'subtitle'), (950, 1000, 'subtitle'), (" +
       id(part1) + ", 0, 'video'), (950, 0, 'video'), (" + id(part0) + ", 1, 'audio'), (950, 1, 'audio'), (" +
       id(part0) + ", 0, 'video'), (940, 1, 'audio'), (940, 0, 'video');" +
       "INSERT INTO tags(id, type, name) VALUES (10, 'genre', 'Western'), (11, 'genre', 'anime'),"
       " (12, 'genre', 'Drama'), (13, 'mood', 'Calm'), (14, 'genre', 'Érotique');" +
       "INSERT INTO taggings(tag_id, item_id) VALUES (14, " + id(film_[0]) + "), (10, " + id(film_[0]) + "), (11, " +
       id(film_[0]) + "), (13, " + id(film_[0]) + "), (12, " + id(film_[1]) + "), (12, " + id(film_[0]) + ");" +
       "INSERT INTO item_ratings(item_id, provider, value) VALUES (" + id(film_[0]) + ", 'rt', 9), (" + id(film_[1]) +
       ", 'tmdb', 7), (" + id(film_[1]) + ", 'metacritic', 6)");
  // The original version has the lowest id, then come 890 and 900. In 900, part 940 precedes 950
  // although it was written later. The genres follow byte order: capitals, then "anime", then
  // "Érotique", whose first byte is above ASCII. The mood "Calm" must not appear among them.
  const std::string want0 = "m" + id(media0) + "[p" + id(part0) +
                            "(0 1 1000 )] m890[p930()] m900[p940(0 1 )p950(0 1 3 1000 2000 )] " +
                            "Action Drama Sci-Fi Western anime Érotique imdb rt tmdb ";
  const std::string want1 = "m" + id(scalar("SELECT id FROM media WHERE item_id = ?", film_[1])) + "[p" + id(part1) +
                            "(0 1 )] Action Drama metacritic tmdb ";

  auto one = store_->ItemByID(ctx_, alice, film_[0], std::nullopt);
  ASSERT_TRUE(one && one->has_value());
  EXPECT_EQ(treeOf(**one), want0);
  // Pages of every length up to past one padded size of the id lists read the same trees.
  auto all = store_->ListLibraryItems(ctx_, alice, films_, std::nullopt, nullptr, {"title", false, 0}, 0, 50);
  ASSERT_TRUE(all) << all.error().Message();
  // Each length read afresh (nothing kept) and from the trees the shorter pages kept.
  ItemTrees none(0), kept(1024);
  // Each length comes up twice in a row: n = 1 and 2 read one film, 3 and 4 read two, 11 and 12
  // read all six. The odd n uses the trees that keep nothing and the even n those that keep, so
  // every longer page read with kept trees mixes films already held with one that is new.
  for (std::size_t n = 1; n <= 2 * all->size(); ++n) {
    const std::size_t length = (n + 1) / 2;
    std::vector<int64_t> want(length);
    std::transform(all->begin(), all->begin() + length, want.begin(), [](const ItemRow& r) { return r.ID; });
    auto page = readItemsInOrder(ctx_, {*dbs_.catalogue, n % 2 ? none : kept}, alice, want);
    ASSERT_TRUE(page) << page.error().Message();
    // The rows must follow the order of the ids asked for, which here is title order and not id
    // order.
    EXPECT_EQ(ids(*page), want) << n;
    for (const auto& it : *page) {
      if (it.ID == film_[0]) {
        EXPECT_EQ(treeOf(it), want0) << n;
      } else if (it.ID == film_[1]) {
        EXPECT_EQ(treeOf(it), want1) << n;
      }
    }
  }
}

// The trees kept of a page are what a fresh read gives after every kind of write to them, and
// stay in use across writes that touch none of them.
TEST_F(ReadsTest, KeptItemTreesFollowEveryWriteToThem) {
  const std::string film = id(film_[0]);
  const std::string part =
      id(scalar("SELECT p.id FROM parts p JOIN media m ON m.id = p.media_id WHERE m.item_id = ?", film_[0]));
  ItemTrees kept(1024), none(0);
  // On failure this returns two empty rows, so the comparisons and the later indexing stay in
  // bounds while the failed expectation is still reported.
  auto read = [&](ItemTrees& trees) {
    auto page = readItemsInOrder(ctx_, {*dbs_.catalogue, trees}, alice, {film_[0], film_[1]});
    EXPECT_TRUE(page && page->size() == 2u) << (page ? "" : page.error().Message());
    return page && page->size() == 2u ? *page : std::vector<ItemRow>(2);
  };
  // Only the parts of a row that the trees hold are compared; title and user state are left out
  // because they are read anew each time. Both lists hold two rows, as read() makes sure, so the
  // size of the first serves for both.
  auto sameTrees = [](const std::vector<ItemRow>& a, const std::vector<ItemRow>& b) {
    for (std::size_t k = 0; k < a.size(); ++k)
      if (a[k].Media != b[k].Media || a[k].Genres != b[k].Genres || a[k].Ratings != b[k].Ratings) return false;
    return true;
  };
  // The writes run in this order and build on each other: stream 5 and tag 70 are added before
  // they are deleted. The last one removes all media of the film, so the version inserted after
  // the loop is its only one. A new entry has to change something in the trees, since the loop
  // expects a difference after each write.
  const std::vector<std::string> writes = {
      "UPDATE streams SET codec = 'opus' WHERE part_id = " + part + " AND stream_index = 1",
      "INSERT INTO streams(part_id, stream_index, type, codec) VALUES (" + part + ", 5, 'audio', 'aac')",
      "DELETE FROM streams WHERE part_id = " + part + " AND stream_index = 5",
      "UPDATE media SET container = 'mp4' WHERE item_id = " + film,
      "UPDATE parts SET path = '/media/films/moved.mkv' WHERE id = " + part,
      "UPDATE tags SET name = 'Science Fiction' WHERE name = 'Sci-Fi'",
      "INSERT INTO tags(id, type, name) VALUES (70, 'genre', 'Noir');"
      "INSERT INTO taggings(tag_id, item_id) VALUES (70, " +
          film + ")",
      "DELETE FROM taggings WHERE tag_id = 70",
      "UPDATE item_ratings SET value = 9.9 WHERE item_id = " + film + " AND provider = 'imdb'",
      "INSERT INTO item_ratings(item_id, provider, value) VALUES (" + film + ", 'rt', 90)",
      "INSERT INTO media(id, item_id, container) VALUES (700, " + film + ", 'avi')",
      "DELETE FROM media WHERE item_id = " + film,
  };
  for (const auto& write : writes) {
    // This read fills the kept trees just before the write. Without it the read after the write
    // could be a first read, and would prove nothing about letting old trees go.
    const auto before = read(kept);
    exec(write);
    const auto after = read(kept);
    EXPECT_FALSE(sameTrees(after, before)) << write;
    // A difference from before is not enough, as a half-updated tree would differ too. The kept
    // answer must also equal the one read without keeping anything.
    EXPECT_TRUE(sameTrees(after, read(none))) << write;
  }

  // A change made behind the pool's back moves no generation, so it shows only once a write to
  // one of the trees' tables has let the kept trees go: until then they are in use.
  exec("INSERT INTO media(id, item_id, container) VALUES (701, " + film + ", 'mkv')");
  const auto keptBefore = read(kept);
  // A second connection opened directly on the database file, so the catalogue pool does not take
  // part in this write.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(dbs_.catalogue->Path().c_str(), &raw), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(raw, "UPDATE media SET container = 'webm' WHERE id = 701", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  // These two writes do go through the pool, but to user state and to items, neither of which
  // feeds the trees. The kept version must therefore still show container 'mkv' afterwards.
  ASSERT_TRUE(store_->SetWatched(ctx_, alice, film_[0], true));
  exec("UPDATE items SET title = 'Renamed' WHERE id = " + film);
  const auto unrelated = read(kept);
  EXPECT_TRUE(sameTrees(unrelated, keptBefore));
  EXPECT_EQ(unrelated[0].Title, "Renamed");  // the items' own columns and state are read afresh
  EXPECT_TRUE(unrelated[0].State.Watched);
  // A write to ratings is enough to bring in the new container of the media row, since the film's
  // tree is let go as a whole and not table by table.
  exec("UPDATE item_ratings SET votes = 1 WHERE item_id = " + film);
  const auto followed = read(kept);
  ASSERT_EQ(followed[0].Media.size(), 1u);
  EXPECT_EQ(followed[0].Media[0].Container, "webm");
}

// Readers sharing kept trees while a writer commits change after change: each reader sees the
// changes in order, never an older one after a newer, and everyone sees the last once it is in.
TEST_F(ReadsTest, KeptItemTreesFollowWritesUnderConcurrentReaders) {
  const int64_t part =
      scalar("SELECT p.id FROM parts p JOIN media m ON m.id = p.media_id WHERE m.item_id = ?", film_[0]);
  constexpr int64_t writes = 40;
  ItemTrees kept(1024);
  // A failed read or a missing tree gives -1, which is below every bitrate the writer sets, so
  // readers can tell it from a real value.
  auto bitrate = [&]() -> int64_t {
    auto page = readItemsInOrder(ctx_, {*dbs_.catalogue, kept}, alice, {film_[0]});
    if (!page || page->size() != 1u || page->front().Media.empty() || page->front().Media[0].Parts.empty()) return -1;
    const auto& streams = page->front().Media[0].Parts[0].Streams;
    return streams.empty() ? -1 : streams[0].Bitrate.value_or(0);
  };
  // Sets a known start below the first written value, so the sequence a reader may see is 0, 1, 2
  // and so on up to 40, possibly with gaps.
  exec("UPDATE streams SET bitrate = 0 WHERE part_id = " + id(part) + " AND stream_index = 0");
  std::atomic<bool> done = false;
  std::vector<std::thread> readers;
  // Each reader writes to its own slot and the slots are looked at after the threads have been
  // joined, so no lock is needed. The vector must keep its size while the readers run.
  std::vector<std::string> faults(4);
  for (std::size_t r = 0; r < faults.size(); ++r)
    readers.emplace_back([&, r] {
      int64_t last = 0;
      while (!done.load()) {
        const int64_t seen = bitrate();
        // Equal values are fine, since a reader may read several times between two writes, and
        // skipped values are fine too. Only a step back, such as 7 after 8, means that an older
        // tree was served after a newer one.
        if (seen < last) faults[r] = "saw " + std::to_string(seen) + " after " + std::to_string(last);
        if (seen < 0) faults[r] = "read failed";
        // Taking the larger value keeps the mark where it was after a failed read, so later reads
        // are still held to the highest value seen.
        last = std::max(last, seen);
      }
    });
  for (int64_t n = 1; n <= writes; ++n) {
    auto r =
        dbs_.catalogue->Exec(ctx_, "UPDATE streams SET bitrate = ? WHERE part_id = ? AND stream_index = 0", n, part);
    ASSERT_TRUE(r) << r.error().Message();
  }
  // The readers loop until this is set, so it has to come before the joins.
  done = true;
  for (auto& t : readers) t.join();
  for (const auto& f : faults) EXPECT_EQ(f, "");
  // With the readers gone, one more read through the same kept trees must give the last committed
  // value, 40. A stale tree that one of the readers had stored would show up here.
  EXPECT_EQ(bitrate(), writes);
}

// The race above, made certain: a write commits after a read of trees and before their stamp.
// The trees read before it must not be kept as the state after it, whichever table it writes.
TEST_F(ReadsTest, TreesReadBeforeACommitAreNotKeptAsItsState) {
  const std::string film = id(film_[0]);
  const std::string part =
      id(scalar("SELECT p.id FROM parts p JOIN media m ON m.id = p.media_id WHERE m.item_id = ?", film_[0]));
  // Each case holds a write to one table that feeds the trees and a check that tells whether a row
  // shows that write. The values, such as a bitrate of 4242, differ from the fixture's, so the
  // check is false before the write.
  struct Case {
    std::string table, write;
    std::function<bool(const ItemRow&)> seen;
  };
  const std::vector<Case> cases = {
      {"streams", "UPDATE streams SET bitrate = 4242 WHERE part_id = " + part + " AND stream_index = 0",
       [](const ItemRow& it) {
         return !it.Media.empty() && !it.Media[0].Parts.empty() && !it.Media[0].Parts[0].Streams.empty() &&
                it.Media[0].Parts[0].Streams[0].Bitrate == 4242;
       }},
      {"media", "UPDATE media SET container = 'webm' WHERE item_id = " + film,
       [](const ItemRow& it) { return !it.Media.empty() && it.Media[0].Container == "webm"; }},
      {"taggings", "INSERT INTO taggings(tag_id, item_id) VALUES (3, " + film + ")",
       [](const ItemRow& it) { return std::count(it.Genres.begin(), it.Genres.end(), "Comedy") == 1; }},
      {"item_ratings", "UPDATE item_ratings SET value = 1.5 WHERE item_id = " + film + " AND provider = 'imdb'",
       [](const ItemRow& it) {
         return std::any_of(it.Ratings.begin(), it.Ratings.end(),
                            [](const ItemRating& r) { return r.Provider == "imdb" && r.Value == 1.5; });
       }},
  };
  for (const auto& c : cases) {
    // New for each case, so the first read has to go to the database and the hook has something to
    // interrupt.
    ItemTrees kept(1024);
    std::string pending = c.write;
    // The hook runs the write on its first call and then empties the string, so the second read
    // below is not followed by another write. That second read would otherwise race with a change
    // of its own.
    kept.SetAfterReads([&] {
      if (pending.empty()) return;
      exec(pending);
      pending.clear();
    });
    auto read = [&] {
      auto page = readItemsInOrder(ctx_, {*dbs_.catalogue, kept}, alice, {film_[0]});
      EXPECT_TRUE(page && page->size() == 1u) << c.table;
      return page && page->size() == 1u ? page->front() : ItemRow{};
    };
    // The first read collected its rows before the hook wrote, so it may answer with the old
    // state. What matters is that this answer is not stored under the state after the write.
    EXPECT_FALSE(c.seen(read())) << c.table << ": read before the write";
    // If the hook never ran, nothing would have been written and the next check would fail for a
    // misleading reason.
    ASSERT_TRUE(pending.empty()) << c.table << ": the hook did not run";
    EXPECT_TRUE(c.seen(read())) << c.table << ": the trees read before the write were kept";
  }
}

TEST_F(ReadsTest, EpisodesCarryTheirHierarchyEvenUnderDeletedContainers) {
  // Both the season and the show are deleted while the episode itself stays live. Liveness is
  // judged on the episode's own row, and its parent's number and the show's title are still filled
  // in from the deleted rows.
  exec("UPDATE items SET deleted_at = 5 WHERE id IN (" + id(season1_) + ", " + id(show_) + ")");
  auto it = store_->ItemByID(ctx_, alice, s1_[1], std::nullopt);
  ASSERT_TRUE(it && it->has_value());
  EXPECT_EQ((*it)->Idx, 2);
  EXPECT_EQ((*it)->ParentID, season1_);
  EXPECT_EQ((*it)->ParentIndex, 1);
  EXPECT_EQ((*it)->GrandparentID, show_);
  EXPECT_EQ((*it)->GrandparentTitle, "Night Watch");
}

TEST_F(ReadsTest, ChildCountCountsLiveChildren) {
  // One of three episodes goes, which leaves the season with 2. The show keeps 3, because it
  // counts its direct children, seasons 0, 1 and 2, and not the episodes below them.
  exec("UPDATE items SET deleted_at = 5 WHERE id = " + id(s1_[2]));
  auto season = store_->ItemByID(ctx_, alice, season1_, std::nullopt);
  ASSERT_TRUE(season && season->has_value());
  EXPECT_EQ((*season)->ChildCount, 2);
  auto show = store_->ItemByID(ctx_, alice, show_, std::nullopt);
  EXPECT_EQ((*show)->ChildCount, 3);
}

TEST_F(ReadsTest, ListChildrenPagesByIndex) {
  // A second episode numbered 2 in season 2 follows the first in both directions.
  const int64_t dup = episode(shows_, "Night Watch", 2, 2, "/media/shows/nw/s2e2b.mkv", "nw-2-2b").ItemID;
  struct Case {
    const char* name;
    int64_t parent;
    AllowedLibs allowed;
    bool desc;
    int64_t offset, limit;
    std::vector<int64_t> want;
    int64_t total;
  };
  // Descending order reverses the episode numbers but not the ids among equals: the two episodes
  // numbered 2 stay in the order s2_[1], dup, and only then comes number 1. Simply reversing the
  // ascending list would swap them.
  const std::vector<Case> cases = {
      {"ascending", season2_, std::nullopt, false, 0, 10, {s2_[0], s2_[1], dup}, 3},
      {"descending keeps id order on ties", season2_, std::nullopt, true, 0, 10, {s2_[1], dup, s2_[0]}, 3},
      {"page", season1_, std::nullopt, false, 1, 1, {s1_[1]}, 3},
      {"count only", season1_, std::nullopt, false, 0, 0, {}, 3},
      {"seasons of the show", show_, std::vector<int64_t>{shows_}, false, 0, 10, {season0_, season1_, season2_}, 3},
      {"empty allowed list", season1_, std::vector<int64_t>{}, false, 0, 10, {}, 0},
      {"other library", season1_, std::vector<int64_t>{films_}, false, 0, 10, {}, 0},
  };
  for (const auto& c : cases) {
    auto page = store_->ListChildren(ctx_, alice, c.parent, c.allowed, c.desc, c.offset, c.limit);
    ASSERT_TRUE(page) << c.name << ": " << page.error().Message();
    EXPECT_EQ(ids(page->Items), c.want) << c.name;
    // The total counts all children that the user may see and not just the page, so offset 1 with
    // limit 1 still gives 3, as does limit 0. For a parent in a library that is not allowed it is
    // 0, which does not reveal that children exist.
    EXPECT_EQ(page->Total, c.total) << c.name;
    for (const auto& it : page->Items) EXPECT_TRUE(it.ExternalIDs.empty());
  }
}

TEST_F(ReadsTest, SearchMatchesWordPrefixesOfTopLevelTitles) {
  struct Case {
    std::string query;
    AllowedLibs allowed;
    std::vector<std::string> want;  // compared as sets: rank order is the index's
  };
  // Every word of a query must match the start of a word in the title, so a typed OR is one more
  // word to find and leaves "mat\" OR \"night" without a result. The query with a NUL is built
  // with an explicit length of 5; from the bare literal it would end at "mat" and match two films.
  // The last query is split into two literals because the A would otherwise be read as a further
  // hex digit of the escape before it.
  const std::vector<Case> cases = {
      {"mat", std::nullopt, {"The Matrix", "The Matrix Reloaded"}},
      {"amelie", std::nullopt, {"Amélie"}},
      {"AMÉLIE", std::nullopt, {"Amélie"}},
      {"matrix reloaded", std::nullopt, {"The Matrix Reloaded"}},
      {"star wars - a new hope", std::nullopt, {"Star Wars: Episode IV - A New Hope"}},
      {"episode", std::nullopt, {"Star Wars: Episode IV - A New Hope"}},  // never the episodes
      {"night", std::nullopt, {"Night Watch"}},
      {"mat", std::vector<int64_t>{shows_}, {}},
      {"mat", std::vector<int64_t>{}, {}},
      {"night", std::vector<int64_t>{shows_}, {"Night Watch"}},
      // User text is text: operators, quotes, parentheses, column filters and emoji.
      {"-", std::nullopt, {}},
      {"\"\" \" \t", std::nullopt, {}},
      {"mat\" OR \"night", std::nullopt, {}},
      {"(mat", std::nullopt, {"The Matrix", "The Matrix Reloaded"}},
      {"mat)) OR ((", std::nullopt, {}},
      {"NEAR(mat", std::nullopt, {}},
      {"title:mat", std::nullopt, {}},
      {"^mat", std::nullopt, {"The Matrix", "The Matrix Reloaded"}},
      {"* AND NOT", std::nullopt, {}},
      {"\xF0\x9F\x8E\xAC mat", std::nullopt, {"The Matrix", "The Matrix Reloaded"}},
      {"\xF0\x9F\x8E\xAC", std::nullopt, {}},
      {std::string("mat\0x", 5), std::nullopt, {}},
      {"mat\xE3\x80\x80reloaded", std::nullopt, {"The Matrix Reloaded"}},              // ideographic space
      {"\xFF\xFE mat \xE2\x80", std::nullopt, {"The Matrix", "The Matrix Reloaded"}},  // broken UTF-8
      {"mat\xE2\x80"
       "Ax",
       std::nullopt,
       {}},  // a cut sequence inside a word
  };
  for (const auto& c : cases) {
    auto rows = store_->SearchItems(ctx_, alice, c.query, c.allowed, 50);
    ASSERT_TRUE(rows) << c.query << ": " << rows.error().Message();
    auto got = titles(*rows);
    std::sort(got.begin(), got.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << "query " << c.query;
  }
  // Two films match "mat", so a single row shows that the limit cuts the list.
  auto limited = store_->SearchItems(ctx_, alice, "mat", std::nullopt, 1);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 1u);
}

TEST_F(ReadsTest, SearchRanksOnlyLiveTopLevelMatches) {
  // An episode and a soft-deleted film would rank first (shortest titles); equal ranks keep
  // ascending id, as under the index's own rank order.
  exec("UPDATE items SET title = 'Matrix' WHERE id IN (" + id(s1_[0]) + ", " + id(film_[5]) + ");" +
       "UPDATE items SET deleted_at = 5 WHERE id = " + id(film_[5]) + ";" +
       "UPDATE items SET title = 'Matrix Two' WHERE id = " + id(film_[2]));
  // "The Matrix" and "Matrix Two" have two words each and one match, so they rank equally and film
  // 0 precedes film 2 by id. "The Matrix Reloaded" is a word longer and comes last, although its
  // id is lower than that of film 2.
  auto rows = store_->SearchItems(ctx_, alice, "matri", std::nullopt, 50);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(ids(*rows), (std::vector<int64_t>{film_[0], film_[2], film_[1]}));
  // The episode and the deleted film must be left out before the limit is applied. If they were
  // dropped afterwards they would use up the single place and the answer would be empty.
  auto first = store_->SearchItems(ctx_, alice, "matri", std::nullopt, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(ids(*first), (std::vector<int64_t>{film_[0]}));
}

TEST_F(ReadsTest, SearchNeverAnswersFromBeforeACommittedWrite) {
  // The best matches are kept between searches; every committed write starts them afresh.
  auto search = [&] {
    auto rows = store_->SearchItems(ctx_, alice, "matri", std::nullopt, 50);
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? ids(*rows) : std::vector<int64_t>{};
  };
  EXPECT_EQ(search(), (std::vector<int64_t>{film_[0], film_[1]}));
  // The same search again with no write in between can be answered from the kept matches and must
  // not differ from the first.
  EXPECT_EQ(search(), (std::vector<int64_t>{film_[0], film_[1]}));
  // The title shrinks to the single word, so film 1 now ranks ahead of film 0. An answer from
  // before the write would show the old order, not just an old title.
  exec("UPDATE items SET title = 'Matrix' WHERE id = " + id(film_[1]));
  EXPECT_EQ(search(), (std::vector<int64_t>{film_[1], film_[0]})) << "renamed";
  exec("UPDATE items SET deleted_at = 5 WHERE id = " + id(film_[1]));
  EXPECT_EQ(search(), (std::vector<int64_t>{film_[0]})) << "soft-deleted";
  // The kept matches came from searches with limit 50, so this checks that a different limit gets
  // its own correct answer from the same state.
  auto one = store_->SearchItems(ctx_, alice, "matri", std::nullopt, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(ids(*one), (std::vector<int64_t>{film_[0]})) << "another limit";
}

// The live top-level matches of query in allowed as SQLite's bm25 over the index of every title
// orders them, at most limit.
std::vector<int64_t> bm25Order(const base::Context& ctx, db::Pool& catalogue, const std::string& query,
                               const AllowedLibs& allowed, int64_t limit) {
  // The slice supplies both a condition and the values for its placeholders. They have to be bound
  // between the match expression and the limit, in the order in which the placeholders stand in
  // the statement.
  auto slice = librarySliceSQL(allowed);
  db::Values values{FtsMatchExpression(query)};
  appendValues(values, slice.values);
  values.emplace_back(limit);
  auto st = catalogue.Query(ctx,
                            "SELECT i.id FROM items_fts f JOIN items i ON i.id = f.rowid WHERE items_fts MATCH ? AND"
                            " i.deleted_at IS NULL AND i.parent_id IS NULL" +
                                slice.text + " ORDER BY bm25(items_fts) LIMIT ?");
  // A failed statement is reported and then gives an empty list, so the caller's comparison still
  // runs.
  EXPECT_TRUE(st) << st.error().Message();
  std::vector<int64_t> want;
  if (st) {
    EXPECT_TRUE(st->BindAll(values).Each([&](const db::Row& r) { want.push_back(r.Int64(0)); }));
  }
  return want;
}

TEST_F(ReadsTest, SearchRanksAsBm25DoesAmongEveryTitle) {
  // Many equal ranks, long and empty titles, episodes that match, and after each round of
  // writes (renames, soft and hard deletes, revivals, moves, new episodes) the same order as
  // SQLite's bm25 over the index of every title, ties in ascending id. Large rounds rank
  // afresh; single writes and small transactions are followed by the kept rankings.
  std::mt19937 rng(20);
  // Several words share the start "harb", and "Rivière" and "échelle" carry accents that the
  // queries leave out, as in "riviere". No word contains a single quote, so titles can be put into
  // the SQL text as they are.
  const std::vector<std::string> words = {"harbor", "harbour", "harb",   "Golden",  "river", "Rivière",
                                          "night",  "watch",   "matrix", "échelle", "echo",  "storm"};
  // One title in twenty has no word at all and one in twenty has 70 words; the others have one to
  // four. With so few words many titles end up equally long with the same matches, which gives the
  // ties this test needs.
  auto title = [&] {
    const int shape = static_cast<int>(rng() % 20);
    if (shape == 0) return std::string("!!! ...");                    // no token at all
    const int n = shape == 1 ? 70 : 1 + static_cast<int>(rng() % 4);  // 63 or more: sized by the index
    std::string t;
    for (int k = 0; k < n; ++k) t += (k ? " " : "") + words[rng() % words.size()];
    return t;
  };
  int64_t guid = 0;
  // The guid prefix 'rank-' marks the rows made here. Later writes select by it, so the fixture's
  // own films and episodes, among them the season that holds these episodes, are not changed.
  auto add = [&](int64_t library, const char* type, std::optional<int64_t> parent) {
    exec(
        "INSERT INTO items(library_id, metadata_type, parent_id, guid, title, sort_title, added_at, updated_at)"
        " VALUES (" +
        id(library) + ", '" + type + "', " + (parent ? id(*parent) : "NULL") + ", 'rank-" + std::to_string(++guid) +
        "', '" + title() + "', 'x', 1, 1)");
  };
  for (int k = 0; k < 120; ++k) add(films_, "movie", std::nullopt);
  for (int k = 0; k < 80; ++k) add(shows_, "episode", season1_);
  for (int k = 0; k < 10; ++k) add(shows_, "show", std::nullopt);

  const std::vector<std::string> queries = {
      "harb",   "harbour",   "harbor",    "h",   "golden riv", "riviere",  "night watch", "e", "echo storm harb",
      "matrix", "harb harb", "!!! storm", "zzz", "golden-riv", "night-wat"};
  const std::vector<AllowedLibs> slices = {std::nullopt, std::vector<int64_t>{films_}, std::vector<int64_t>{shows_},
                                           std::vector<int64_t>{}};
  // One call makes 120 comparisons: 15 queries, four library lists and two limits. Limit 7 cuts
  // inside groups of equal rank, where a wrong tie order would change which items appear and not
  // just their sequence.
  auto compare = [&](const std::string& round) {
    for (const auto& q : queries)
      for (const auto& allowed : slices)
        for (int64_t limit : {50, 7}) {
          const auto want = bm25Order(ctx_, *dbs_.catalogue, q, allowed, limit);
          auto got = store_->SearchItems(ctx_, alice, q, allowed, limit);
          ASSERT_TRUE(got) << got.error().Message();
          EXPECT_EQ(ids(*got), want) << round << ": " << q << ", " << (allowed ? allowed->size() : -1)
                                     << " libraries, limit " << limit;
        }
  };
  compare("seeded");
  // The text ends in "id % " so that each use completes the condition: adding "7 = 0" picks the
  // ids that 7 divides. The choice thus depends on the ids alone.
  const std::string some = "SELECT id FROM items WHERE guid LIKE 'rank-%' AND id % ";
  exec("UPDATE items SET title = 'harbor' WHERE id IN (" + some + "7 = 0);" +
       "UPDATE items SET deleted_at = 9 WHERE id IN (" + some + "5 = 1);" + "DELETE FROM items WHERE id IN (" + some +
       "11 = 2);" + "UPDATE items SET library_id = " + id(shows_) + " WHERE id IN (" + some +
       "13 = 3 AND parent_id IS NULL)");
  compare("renamed, deleted, moved");
  // Ids that leave 1 when divided by 10 also leave 1 when divided by 5, so this revives part of
  // what the round before deleted: 231 comes back while 236 stays deleted.
  exec("UPDATE items SET deleted_at = NULL WHERE id IN (" + some + "10 = 1);" +
       "UPDATE items SET title = title || ' Harbour' WHERE id IN (" + some + "3 = 0)");
  for (int k = 0; k < 40; ++k) add(shows_, "episode", season2_);
  compare("revived, renamed, more episodes");

  // One write at a time (a few in one transaction), each of a kind that moves a ranking.
  auto any = [&](const std::string& where) {
    // Returns a bracketed subquery that picks one random row made by this test. If no row fits the
    // extra condition it yields NULL, the comparison with id is never true, and the write changes
    // nothing. SQLite makes this choice, so the fixed seed of rng does not repeat it from run to
    // run.
    return "(SELECT id FROM items WHERE guid LIKE 'rank-%'" + where + " ORDER BY abs(random()) LIMIT 1)";
  };
  auto quoted = [](std::string t) { return "'" + t + "'"; };
  // These are functions and not finished strings so that each step draws a new title when it runs.
  // An entry returns the SQL that the loop wraps in a transaction.
  const std::vector<std::function<std::string()>> writes = {
      [&] { return "UPDATE items SET title = " + quoted(title()) + " WHERE id = " + any(" AND parent_id IS NULL"); },
      [&] {
        return "UPDATE items SET title = " + quoted(title()) + " WHERE id = " + any(" AND parent_id IS NOT NULL");
      },
      [&] { return "UPDATE items SET title = 'zzz harbor' WHERE id = " + any(""); },
      [&] { return "UPDATE items SET deleted_at = 9 WHERE id = " + any(" AND deleted_at IS NULL"); },
      [&] { return "UPDATE items SET deleted_at = NULL WHERE id = " + any(" AND deleted_at IS NOT NULL"); },
      [&] { return "DELETE FROM items WHERE id = " + any(""); },
      [&] {
        // The sum of both library ids minus the current one gives the other: a film in the film
        // library moves to the show library, and one that is already there moves back.
        return "UPDATE items SET library_id = " + id(films_) + " + " + id(shows_) +
               " - library_id WHERE id = " + any(" AND parent_id IS NULL");
      },
      [&] { return "UPDATE items SET parent_id = NULL WHERE id = " + any(" AND parent_id IS NOT NULL"); },
      [&] { return "UPDATE items SET title = title WHERE id = " + any(""); },
      [&] {
        // The insert is done by add() itself, before the loop's transaction starts, so the
        // returned statement only fills the place between BEGIN and COMMIT.
        add(films_, "movie", std::nullopt);
        return std::string("SELECT 1");
      },
      [&] {
        add(shows_, "episode", season1_);
        return std::string("SELECT 1");
      },
      [&] {
        // The same item renamed twice, and another deleted, in one transaction.
        const std::string one = any(" AND parent_id IS NULL AND deleted_at IS NULL");
        // The random pick is stored in a temporary table first. Repeating the subquery in both
        // updates could choose two different items, and renaming one item twice is the point of
        // this case. The table is dropped again so that the next step can create it.
        return "CREATE TEMP TABLE pick AS SELECT " + one + " AS id; UPDATE items SET title = " + quoted(title()) +
               " WHERE id = (SELECT id FROM pick); UPDATE items SET title = " + quoted(title()) +
               " WHERE id = (SELECT id FROM pick); DROP TABLE pick; DELETE FROM items WHERE id = " + any("");
      },
  };
  for (int step = 0; step < 36; ++step) {
    const std::size_t kind = rng() % writes.size();
    exec("BEGIN; " + writes[kind]() + "; COMMIT");
    // Comparing after each step lets a wrong ranking be traced to one write; the step and its kind
    // are part of the message.
    compare("single write " + std::to_string(step) + " of kind " + std::to_string(kind));
  }
}

TEST_F(ReadsTest, SearchFollowsHowManyTitlesEachWordMatches) {
  // Two films match both words, one twice the first word, the other twice the second: which
  // ranks first depends on which word is rarer among every title, episodes and deleted items
  // included, so each write below turns the order or keeps it through those counts alone.
  for (int k = 0; k < 30; ++k)
    exec("INSERT INTO items(library_id, metadata_type, guid, title, sort_title, added_at, updated_at) VALUES (" +
         id(films_) + ", 'movie', 'filler-" + std::to_string(k) + "', 'Filler', 'x', 1, 1)");
  int64_t guid = 0;
  // The parent decides everything else: with one the row is an episode in the show library,
  // without one a film in the film library. Both add to the word counts, but only films can be
  // found.
  auto add = [&](const char* title, std::optional<int64_t> parent) {
    exec(
        "INSERT INTO items(library_id, metadata_type, parent_id, guid, title, sort_title, added_at, updated_at)"
        " VALUES (" +
        id(parent ? shows_ : films_) + ", '" + (parent ? "episode" : "movie") + "', " +
        (parent ? id(*parent) : "NULL") + ", 'count-" + std::to_string(++guid) + "', '" + title + "', 'x', 1, 1)");
    return scalar("SELECT max(id) FROM items");
  };
  const int64_t a = add("alpha alpha beta", std::nullopt);
  const int64_t b = add("alpha beta beta", std::nullopt);
  const int64_t e1 = add("alpha", season1_);
  const int64_t e2 = add("beta", season1_);
  // The query uses the beginnings "alph" and "bet", so the counts that matter are those of the
  // titles matched by a prefix.
  auto search = [&] {
    auto rows = store_->SearchItems(ctx_, alice, "alph bet", std::nullopt, 10);
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? ids(*rows) : std::vector<int64_t>{};
  };
  int64_t extra = 0;
  struct Step {
    std::string name;
    std::function<void()> write;
    std::vector<int64_t> want;  // empty: as bm25 has it
  };
  // Both films have three words, so only the counts separate them. At first alpha and beta are in
  // three titles each and the tie goes to the lower id, a. One more alpha makes it 4 to 3, beta is
  // rarer, and b leads with its two betas. Renaming e2 to alpha gives 4 to 2 with the same result.
  // A soft delete leaves the counts at 3 to 3. Four more betas make it 3 to 7, alpha is rarer, and
  // a leads.
  const std::vector<Step> steps = {
      {"as many of each", [] {}, {a, b}},
      {"an episode added", [&] { extra = add("alpha", season2_); }, {b, a}},
      {"it is deleted", [&] { exec("DELETE FROM items WHERE id = " + id(extra)); }, {a, b}},
      {"an episode renamed", [&] { exec("UPDATE items SET title = 'alpha' WHERE id = " + id(e2)); }, {b, a}},
      {"renamed back", [&] { exec("UPDATE items SET title = 'beta' WHERE id = " + id(e2)); }, {a, b}},
      {"one soft-deleted", [&] { exec("UPDATE items SET deleted_at = 5 WHERE id = " + id(e1)); }, {a, b}},
      {"episodes added",
       [&] {
         for (int k = 0; k < 4; ++k) add("beta", season2_);
       },
       {a, b}},
      {"a film renamed", [&] { exec("UPDATE items SET title = 'beta beta beta alpha' WHERE id = " + id(a)); }, {}},
  };
  for (const auto& step : steps) {
    step.write();
    // The last step has no order worked out by hand, so it is checked against bm25 alone. The
    // other steps are checked against both, which also confirms the reference query.
    if (!step.want.empty()) {
      EXPECT_EQ(search(), step.want) << step.name;
    }
    EXPECT_EQ(search(), bm25Order(ctx_, *dbs_.catalogue, "alph bet", std::nullopt, 10)) << step.name;
  }
}

TEST_F(ReadsTest, SearchLogsTheWritesThatCanChangeAnAnswer) {
  // Kept search rankings stand through a write exactly when it logs nothing.
  auto logged = [&] { return scalar("SELECT coalesce(max(seq), 0) FROM search_changes"); };
  struct Case {
    std::string name, sql;
    bool changes;
  };
  // The cases run in sequence on the same rows: the revival needs the soft delete before it, and
  // the hard delete removes the episode that the case before it inserted. Writing the same title
  // again counts as no change, although the UPDATE does touch the row.
  const std::vector<Case> cases = {
      {"rename", "UPDATE items SET title = 'The Matrix Revisited' WHERE id = " + id(film_[0]), true},
      {"same title again", "UPDATE items SET title = title WHERE id = " + id(film_[0]), false},
      {"summary and rating", "UPDATE items SET summary = 'x', rating = 3 WHERE id = " + id(film_[0]), false},
      {"watch state",
       "INSERT INTO user_item_state(principal_id, item_id, watched, updated_at) VALUES ('alice', " + id(film_[1]) +
           ", 1, 1)",
       false},
      {"settings", "INSERT INTO prefs(key, value, updated_at) VALUES ('search:test', '1', 1)", false},
      {"soft delete", "UPDATE items SET deleted_at = 5 WHERE id = " + id(film_[1]), true},
      {"revival", "UPDATE items SET deleted_at = NULL WHERE id = " + id(film_[1]), true},
      {"episode renamed", "UPDATE items SET title = 'Pilot' WHERE id = " + id(s1_[0]), true},
      {"moved to another library", "UPDATE items SET library_id = " + id(shows_) + " WHERE id = " + id(film_[2]), true},
      {"new episode",
       "INSERT INTO items(library_id, metadata_type, parent_id, guid, title, sort_title, added_at,"
       " updated_at) VALUES (" +
           id(shows_) + ", 'episode', " + id(season1_) + ", 'gen-1', 'Extra', 'x', 1, 1)",
       true},
      {"hard delete", "DELETE FROM items WHERE guid = 'gen-1'", true},
  };
  for (const auto& c : cases) {
    // Read anew for each case, because earlier cases have already added entries. What counts is
    // whether this one statement moved the highest sequence number, not by how much.
    const int64_t before = logged();
    exec(c.sql);
    EXPECT_EQ(logged() != before, c.changes) << c.name;
  }
}

TEST_F(ReadsTest, MatchExpressionQuotesEveryWord) {
  // Spaces, tabs and double quotes all separate words. Each word is then quoted, which takes away
  // any meaning as an operator, and gets a star to match as a prefix. FTS5 reads words set side by
  // side as all required.
  EXPECT_EQ(FtsMatchExpression("  star\t\"wars\"  "), "\"star\"* \"wars\"*");
  EXPECT_EQ(FtsMatchExpression("a\"b"), "\"a\"* \"b\"*");
  // Input without any word gives an empty expression, which callers can take as "nothing to
  // search" and not send to the index.
  EXPECT_EQ(FtsMatchExpression("\" \""), "");
}

TEST_F(ReadsTest, ReadsWithNothingToAskRunNoStatement) {
  // Under a cancelled context any statement fails, so these succeed only without one.
  base::Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  // The query holds only quotes, a space, a tab and an ideographic space, so no word is left and
  // the empty answer comes without the database.
  auto words = store_->SearchItems(cancelled, alice, "\" \"\t\xE3\x80\x80", std::nullopt, 10);
  ASSERT_TRUE(words) << words.error().Message();
  EXPECT_TRUE(words->empty());
  ItemTrees trees(1024);
  auto byIDs = itemsByIDs(cancelled, {*dbs_.catalogue, trees}, alice, {});
  ASSERT_TRUE(byIDs) << byIDs.error().Message();
  EXPECT_TRUE(byIDs->empty());
  // The error names the hub and not the cancellation, which shows that the name is checked before
  // anything is run.
  auto hub = store_->HubItems(cancelled, alice, "on-deck", std::nullopt, 10);
  ASSERT_FALSE(hub);
  EXPECT_EQ(hub.error().Message(), "unknown hub \"on-deck\"");
  // The counterpart to the checks above: a search that does need a statement fails under this
  // context. Without it, the successes before would also fit a context whose cancellation had no
  // effect.
  EXPECT_FALSE(store_->SearchItems(cancelled, alice, "mat", std::nullopt, 10));
}

TEST_F(ReadsTest, GUIDLookupsFindDuplicatesAcrossLibraries) {
  const int64_t more = library("movie", {"/media/more"});
  // The copy has a different content hash and lies in another library, so it becomes an item of
  // its own. It is linked to the GUID only through its match state, whereas film 0 holds it in
  // both places.
  const int64_t copy = commitOne(more, file("/media/more/matrix.mkv", "other-hash", "The Matrix")).ItemID;
  exec("INSERT INTO item_metadata_state(item_id, provider_base, provider_guid, matched_at, refreshed_at) VALUES (" +
       id(copy) + ", 'http://meta', 'orvo://movie/tmdb-603', 1, 1);" +
       "INSERT INTO item_metadata_state(item_id, provider_base, provider_guid, matched_at, refreshed_at) VALUES (" +
       id(show_) + ", 'http://meta', 'orvo://show/tvdb-7', 1, 1)");
  struct Case {
    const char* name;
    std::string guid;
    AllowedLibs allowed;
    std::vector<int64_t> want;  // empty: as bm25 has it
  };
  const std::vector<Case> cases = {
      {"own and provider guid", "orvo://movie/tmdb-603", std::nullopt, {film_[0], copy}},
      {"restricted", "orvo://movie/tmdb-603", std::vector<int64_t>{more}, {copy}},
      {"none allowed", "orvo://movie/tmdb-603", std::vector<int64_t>{}, {}},
      {"unknown", "orvo://movie/tmdb-1", std::nullopt, {}},
  };
  // Film 0 matches by its own guid and by its provider guid, yet it must be listed once.
  for (const auto& c : cases) {
    auto rows = store_->ItemsByCanonicalGUID(ctx_, alice, c.guid, c.allowed);
    ASSERT_TRUE(rows) << c.name;
    EXPECT_EQ(ids(*rows), c.want) << c.name;
  }

  // The show is found through its match state, and season 1, episode 2 then lead to s1_[1]. Season
  // 0 below reaches the special in the same way.
  auto ep = store_->EpisodesByShowGUID(ctx_, alice, "orvo://show/tvdb-7", 1, 2, std::nullopt);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ids(*ep), std::vector<int64_t>{s1_[1]});
  auto special = store_->EpisodesByShowGUID(ctx_, alice, "orvo://show/tvdb-7", 0, 1, std::nullopt);
  EXPECT_EQ(ids(*special), std::vector<int64_t>{special_});
  // The show exists and is matched, but its library is not in the list, so the answer is an empty
  // list and not an error.
  auto hidden = store_->EpisodesByShowGUID(ctx_, alice, "orvo://show/tvdb-7", 1, 2, std::vector<int64_t>{films_});
  EXPECT_TRUE(hidden->empty());
  auto noneAllowed = store_->EpisodesByShowGUID(ctx_, alice, "orvo://show/tvdb-7", 1, 2, std::vector<int64_t>{});
  ASSERT_TRUE(noneAllowed);
  EXPECT_TRUE(noneAllowed->empty());
  exec("UPDATE items SET deleted_at = 5 WHERE id = " + id(s1_[1]));
  auto deleted = store_->EpisodesByShowGUID(ctx_, alice, "orvo://show/tvdb-7", 1, 2, std::nullopt);
  EXPECT_TRUE(deleted->empty());
}

TEST_F(ReadsTest, RecentlyAddedRanksShowsByTheirNewestEpisode) {
  auto bad = store_->HubItems(ctx_, alice, "continue-watching", std::nullopt, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown hub \"continue-watching\"");

  // A show with a season but no episode yet ranks by its own time, among the films.
  clock_ = 1'700'000'002'500;
  {
    // Creates the show and its season without committing a file, which leaves them without an
    // episode. The time set above lies between film 2 at 1'700'000'002'000 and film 3 at
    // 1'700'000'003'000, and that is where the show has to appear.
    auto tx = store_->BeginWrite(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(store_->EnsureShowPath(ctx_, *tx, shows_, showPath(shows_, "Empty", 1)));
    ASSERT_TRUE(tx->Commit());
  }
  const int64_t empty = scalar("SELECT id FROM items WHERE title = 'Empty' AND parent_id IS NULL");

  auto all = store_->HubItems(ctx_, alice, "recently-added", std::nullopt, 10);
  ASSERT_TRUE(all) << all.error().Message();
  // Night Watch leads because its last episode came at 1'700'000'106'000, after all films. Odd
  // Specials is last with its one episode from 1'600'000'000'000.
  EXPECT_EQ(ids(*all),
            (std::vector<int64_t>{show_, film_[5], film_[4], film_[3], empty, film_[2], film_[1], film_[0], oddShow_}));
  auto showsOnly = store_->HubItems(ctx_, alice, "recently-added", std::vector<int64_t>{shows_}, 10);
  EXPECT_EQ(ids(*showsOnly), (std::vector<int64_t>{show_, empty, oddShow_}));
  auto two = store_->HubItems(ctx_, alice, "recently-added", std::vector<int64_t>{films_}, 2);
  EXPECT_EQ(ids(*two), (std::vector<int64_t>{film_[5], film_[4]}));
  auto none = store_->HubItems(ctx_, alice, "recently-added", std::vector<int64_t>{}, 10);
  EXPECT_TRUE(none->empty());

  // With its episodes gone the show falls back to its own time (added with its first episode).
  exec("UPDATE items SET deleted_at = 5 WHERE metadata_type = 'episode' AND id <> " + id(oddSpecial_));
  auto shows = store_->HubItems(ctx_, alice, "recently-added", std::vector<int64_t>{shows_}, 10);
  EXPECT_EQ(ids(*shows), (std::vector<int64_t>{show_, empty, oddShow_}));
  // The order was the same with and without the episodes, so the step before cannot tell which
  // time was used. Setting the show's own time to 1 moves it behind Odd Specials, which shows that
  // this time now decides.
  exec("UPDATE items SET added_at = 1 WHERE id = " + id(show_));
  shows = store_->HubItems(ctx_, alice, "recently-added", std::vector<int64_t>{shows_}, 10);
  EXPECT_EQ(ids(*shows), (std::vector<int64_t>{empty, oddShow_, show_}));
  // The films and shows are merged before the limit applies, and the show with time 1 no longer
  // reaches the first three.
  auto mixed = store_->HubItems(ctx_, alice, "recently-added", std::nullopt, 3);
  EXPECT_EQ(ids(*mixed), (std::vector<int64_t>{film_[5], film_[4], film_[3]}));
}

TEST_F(ReadsTest, RecentlyAddedLooksThroughDeletedSeasonsAtLiveEpisodes) {
  // The newest episode, at 1'900'000'000'000, is live but its season is deleted. The show still
  // ranks by it, ahead of the film at 1'800'000'000'000.
  exec("UPDATE items SET added_at = 1800000000000 WHERE id = " + id(film_[5]) + ";" +
       "UPDATE items SET added_at = 1900000000000 WHERE id = " + id(s2_[1]) + ";" +
       "UPDATE items SET deleted_at = 5 WHERE id = " + id(season2_));
  auto top = store_->HubItems(ctx_, alice, "recently-added", std::nullopt, 2);
  ASSERT_TRUE(top) << top.error().Message();
  EXPECT_EQ(ids(*top), (std::vector<int64_t>{show_, film_[5]}));
  // A soft-deleted episode no longer counts: the show falls back to its next newest.
  exec("UPDATE items SET deleted_at = 5 WHERE id = " + id(s2_[1]));
  top = store_->HubItems(ctx_, alice, "recently-added", std::nullopt, 2);
  ASSERT_TRUE(top);
  // The next newest is S2E1 at 1'700'000'105'000, earlier than the film, so the two change places.
  EXPECT_EQ(ids(*top), (std::vector<int64_t>{film_[5], show_}));
}

// One line of a user's history, passed on to state(); at is the time of the last view.
struct View {
  int64_t item;
  bool watched;
  int64_t offset;
  int64_t at;
};
// playedAt is the time of the view that led to the card, even when the card shows a later episode,
// and 0 when nothing was viewed. resume is true when the card goes back to the viewed item itself
// and false when it offers another one to start.
struct WantCard {
  int64_t item;
  int64_t playedAt;
  bool resume;
};

TEST_F(ReadsTest, ContinueWatchingPicksOneCardPerShowAndUnfinishedFilms) {
  const int64_t cutoff = 100;
  struct Case {
    const char* name;
    std::vector<View> views;
    AllowedLibs allowed;
    std::vector<WantCard> want;
  };
  // Films and episodes follow different rules. A film needs an offset above 0, whether or not it
  // counts as watched. A show gives at most one card, from its latest viewed numbered episode:
  // that episode if it is unfinished, even at offset 0, otherwise the next unwatched one. Specials
  // count only in a show that has nothing else. The cutoff applies to the view that leads to the
  // card, so an episode watched at 50 is still skipped as watched.
  const std::vector<Case> cases = {
      {"finished episode gives the next", {{s1_[0], true, 0, 500}}, std::nullopt, {{s1_[1], 500, false}}},
      {"watched next is skipped",
       {{s1_[0], true, 0, 500}, {s1_[1], true, 0, 50}},
       std::nullopt,
       {{s1_[2], 500, false}}},
      {"across seasons", {{s1_[2], true, 0, 500}}, std::nullopt, {{s2_[0], 500, false}}},
      {"stopped part-way resumes", {{s1_[2], false, 900, 500}}, std::nullopt, {{s1_[2], 500, true}}},
      {"unwatched without offset resumes", {{s1_[1], false, 0, 500}}, std::nullopt, {{s1_[1], 500, true}}},
      {"latest numbered view wins over a special",
       {{special_, false, 10, 700}, {s1_[0], true, 0, 500}},
       std::nullopt,
       {{s1_[1], 500, false}}},
      {"only a special viewed gives nothing", {{special_, false, 10, 700}}, std::nullopt, {}},
      {"show with specials only", {{oddSpecial_, false, 10, 700}}, std::nullopt, {{oddSpecial_, 700, true}}},
      {"finished last episode gives nothing", {{s2_[1], true, 0, 500}}, std::nullopt, {}},
      {"views before the cutoff give nothing", {{s1_[0], true, 0, 99}}, std::nullopt, {}},
      {"watched film with offset is listed, offset 0 is not",
       {{film_[0], true, 300, 400}, {film_[1], false, 0, 600}},
       std::nullopt,
       {{film_[0], 400, true}}},
      {"newest first",
       {{film_[0], false, 300, 400}, {s1_[0], true, 0, 500}, {film_[2], false, 5, 450}},
       std::nullopt,
       {{s1_[1], 500, false}, {film_[2], 450, true}, {film_[0], 400, true}}},
      {"equal times by descending item id",
       {{film_[0], false, 300, 400}, {film_[1], false, 300, 400}},
       std::nullopt,
       {{film_[1], 400, true}, {film_[0], 400, true}}},
      {"allowed films only",
       {{film_[0], false, 300, 400}, {s1_[0], true, 0, 500}},
       std::vector<int64_t>{films_},
       {{film_[0], 400, true}}},
      {"no library allowed", {{film_[0], false, 300, 400}}, std::vector<int64_t>{}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new user for each case keeps the views of earlier cases out without having to delete them.
    const std::string who = "viewer-" + std::to_string(++n);
    for (const auto& v : c.views) state(who, v.item, v.watched, v.offset, v.at);
    auto cards = store_->ContinueWatching(ctx_, who, c.allowed, cutoff, 10);
    ASSERT_TRUE(cards) << c.name << ": " << cards.error().Message();
    // The sizes must agree before the loop, which uses the index of one list on the other.
    ASSERT_EQ(cards->size(), c.want.size()) << c.name;
    for (std::size_t k = 0; k < cards->size(); ++k) {
      EXPECT_EQ((*cards)[k].Item.ID, c.want[k].item) << c.name << " #" << k;
      EXPECT_EQ((*cards)[k].PlayedAt, c.want[k].playedAt) << c.name << " #" << k;
      EXPECT_EQ((*cards)[k].Resume, c.want[k].resume) << c.name << " #" << k;
    }
  }
}

TEST_F(ReadsTest, ContinueWatchingHonoursTheLimitAndDropsDeletedCards) {
  state(alice, film_[0], false, 300, 400);
  state(alice, film_[1], false, 300, 500);
  state(alice, film_[2], false, 300, 600);
  // Three films qualify and the two latest, at 600 and 500, fill the limit. The cards carry
  // complete items, so the user's offset and the media tree can be read from them directly.
  auto two = store_->ContinueWatching(ctx_, alice, std::nullopt, 0, 2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].Item.ID, film_[2]);
  EXPECT_EQ((*two)[0].Item.State.ViewOffsetMs, 300);
  EXPECT_FALSE((*two)[0].Item.Media.empty());
  // The state row of the deleted film is still there, so the card has to be dropped because of the
  // item and not for want of a view.
  exec("UPDATE items SET deleted_at = 5 WHERE id = " + id(film_[2]));
  auto rest = store_->ContinueWatching(ctx_, alice, std::nullopt, 0, 10);
  EXPECT_EQ(rest->size(), 2u);
}

TEST_F(ReadsTest, ContinueWatchingReachesPastTheMostRecentViews) {
  // With a limit of 1 the most recent eight views are read first. Here they give no card
  // (finished films, the finished last episode and an earlier episode of the same show), so
  // every view since the cutoff is read and the older unfinished special gives the card.
  int64_t at = 1000;
  // The six films get the times 990, 980 and so on down to 940. Together with 995 and 900 for the
  // two episodes they are the eight most recent views, and the special at 200 is the ninth.
  for (int64_t film : film_) state(alice, film, true, 0, at -= 10);
  state(alice, s2_[1], true, 0, 995);
  state(alice, s1_[0], true, 0, 900);
  state(alice, oddSpecial_, false, 10, 200);
  auto cards = store_->ContinueWatching(ctx_, alice, std::nullopt, 100, 1);
  ASSERT_TRUE(cards) << cards.error().Message();
  // Reading just the first eight views would give an empty list here, although an older view still
  // qualifies.
  ASSERT_EQ(cards->size(), 1u);
  EXPECT_EQ((*cards)[0].Item.ID, oddSpecial_);
  EXPECT_EQ((*cards)[0].PlayedAt, 200);

  // When the recent views give enough cards they are the answer: the same first card as the
  // full list, also with times shared across the edge of the recent views.
  state(alice, film_[3], false, 50, 960);
  // These calls replace the finished state of both films, so they now give cards with the same
  // time. Film 4 comes before film 3 because equal times go by descending id.
  state(alice, film_[4], false, 50, 960);
  state(bob, film_[0], false, 50, 960);
  for (int64_t limit : {1, 2, 100}) {
    auto got = store_->ContinueWatching(ctx_, alice, std::nullopt, 100, limit);
    // A limit of -1 means no limit. The full list has three cards: films 4 and 3 and the special.
    // The row of bob must not add a fourth.
    auto all = store_->ContinueWatching(ctx_, alice, std::nullopt, 100, -1);
    ASSERT_TRUE(got && all);
    ASSERT_EQ(all->size(), 3u);
    ASSERT_EQ(got->size(), std::min<std::size_t>(limit, 3));
    for (std::size_t k = 0; k < got->size(); ++k) EXPECT_EQ((*got)[k].Item.ID, (*all)[k].Item.ID) << limit;
  }
}

TEST_F(ReadsTest, ContinueWatchingPagesAgreeWithTheFullList) {
  // Random views (times with many ties, some before the cutoff): every limit gives the head of
  // the list without a limit, whether or not the most recent views alone give enough cards.
  std::vector<int64_t> items = film_;
  // The specials and episodes are mixed in because several views of one show come down to a single
  // card. That makes it hard to tell from the number of views whether a limit can be met.
  items.insert(items.end(), {special_, s1_[0], s1_[1], s1_[2], s2_[0], s2_[1], oddSpecial_});
  for (int k = 0; k < 30; ++k) {
    const int64_t film = 5000 + k;
    exec("INSERT INTO items(id, library_id, metadata_type, guid, title, sort_title, added_at, updated_at) VALUES (" +
         id(film) + ", " + id(films_) + ", 'movie', 'local://extra/" + id(film) + "', 'Extra', 'extra', 1, 1)");
    items.push_back(film);
  }
  std::mt19937 rng(11);
  int several = 0;  // rounds whose list has more cards than the smallest limit
  for (int round = 0; round < 30; ++round) {
    const std::string who = "random-" + std::to_string(round);
    // About three in four items are viewed, and most of those are finished. Times run from 90 to
    // 101, so some 30 views share twelve values and have many ties, and those at 90 and 91 fall
    // before the cutoff of 92.
    for (int64_t item : items)
      if (rng() % 4 != 0)
        state(who, item, rng() % 4 != 0, rng() % 4 == 0 ? 10 : 0, 90 + static_cast<int64_t>(rng() % 12));
    auto all = store_->ContinueWatching(ctx_, who, std::nullopt, 92, -1);
    ASSERT_TRUE(all) << all.error().Message();
    several += all->size() > 1;
    for (int64_t limit = 1; limit <= 4; ++limit) {
      auto got = store_->ContinueWatching(ctx_, who, std::nullopt, 92, limit);
      ASSERT_TRUE(got) << got.error().Message();
      ASSERT_EQ(got->size(), std::min<std::size_t>(limit, all->size())) << round << " limit " << limit;
      for (std::size_t k = 0; k < got->size(); ++k) {
        EXPECT_EQ((*got)[k].Item.ID, (*all)[k].Item.ID) << round << " limit " << limit << " #" << k;
        EXPECT_EQ((*got)[k].PlayedAt, (*all)[k].PlayedAt) << round << " limit " << limit << " #" << k;
      }
    }
  }
  // Guards the comparisons above: if the random lists were nearly all empty or one card long,
  // every limit would agree without testing anything.
  EXPECT_GT(several, 10);
}

TEST_F(ReadsTest, KeptContinueWatchingCardsFollowTheCutoffAndWrites) {
  // The cards of one principal are kept until the next write; a later cutoff (the clock moves
  // on) is served from them and must give what a fresh read gives, at every limit, and an
  // earlier one is read afresh.
  std::vector<int64_t> items = film_;
  items.insert(items.end(), {special_, s1_[0], s1_[1], s1_[2], s2_[0], s2_[1], oddSpecial_});
  // The write touches a table that has nothing to do with watching. It is there to end the life of
  // the kept cards, so that the next read with the same arguments is a fresh one.
  auto moveOn = [&] {
    exec("INSERT OR REPLACE INTO cloud_state(key, value, updated_at) VALUES ('unrelated', 'x', 1)");
  };
  auto same = [](const std::vector<OnDeckRow>& got, const std::vector<OnDeckRow>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].Item.ID, want[k].Item.ID) << what << " #" << k;
      EXPECT_EQ(got[k].PlayedAt, want[k].PlayedAt) << what << " #" << k;
      EXPECT_EQ(got[k].Resume, want[k].Resume) << what << " #" << k;
    }
  };
  std::mt19937 rng(5);
  for (int round = 0; round < 12; ++round) {
    const std::string who = "kept-" + std::to_string(round);
    for (int64_t item : items)
      if (rng() % 3 != 0)
        state(who, item, rng() % 3 != 0, rng() % 3 == 0 ? 10 : 0, 90 + static_cast<int64_t>(rng() % 12));
    for (int64_t limit : {1, 3, -1}) {
      // The cutoffs rise from 90 to 101 and then fall back to 92. Each fresh read leaves cards
      // behind, so the first read of the next, later cutoff can be served from them. For 92 the
      // cards kept at 101 lack the older views and cannot serve.
      for (int64_t cutoff : {90, 94, 97, 101, 92}) {
        const std::string what =
            "round " + std::to_string(round) + " limit " + std::to_string(limit) + " cutoff " + std::to_string(cutoff);
        // The order matters: this read may use kept cards, moveOn() then discards them, and the
        // second read gives the answer to compare with. With the write first, both reads would
        // follow a discard and the kept cards would never be tested.
        auto kept = store_->ContinueWatching(ctx_, who, std::nullopt, cutoff, limit);
        moveOn();
        auto fresh = store_->ContinueWatching(ctx_, who, std::nullopt, cutoff, limit);
        ASSERT_TRUE(kept && fresh) << what;
        same(*kept, *fresh, what);
      }
    }
  }

  // A write of the principal's state is seen at once.
  auto cardIDs = [&](int64_t cutoff) {
    std::vector<int64_t> out;
    auto cards = store_->ContinueWatching(ctx_, alice, std::nullopt, cutoff, 10);
    EXPECT_TRUE(cards);
    if (cards)
      for (const auto& c : *cards) out.push_back(c.Item.ID);
    return out;
  };
  state(alice, film_[0], false, 300, 400);
  ASSERT_EQ(cardIDs(100), std::vector<int64_t>{film_[0]});
  // The call before left alice's cards in place, so the newer film can only appear at the front if
  // this write made them invalid.
  state(alice, film_[1], false, 300, 500);
  EXPECT_EQ(cardIDs(100), (std::vector<int64_t>{film_[1], film_[0]}));
}

TEST_F(ReadsTest, NextUpForShowsAndSeasons) {
  struct Case {
    const char* name;
    std::vector<View> views;
    int64_t item;
    bool season;
    std::optional<WantCard> want;
  };
  // The search for the next episode starts at the latest view and goes forward only. With S1E2
  // watched last, the season offers S1E3 and not the unwatched S1E1, and with S1E3 watched last it
  // offers nothing, even if earlier episodes remain. A show may go on into the next season where a
  // season may not. Unlike the continue-watching list, a view as old as time 1 still counts.
  const std::vector<Case> cases = {
      {"never viewed show starts at S1E1", {}, show_, false, WantCard{s1_[0], 0, false}},
      {"specials of a season 0", {}, season0_, true, WantCard{special_, 0, false}},
      {"show with specials only", {}, oddShow_, false, WantCard{oddSpecial_, 0, false}},
      {"finished S1E3 gives S2E1", {{s1_[2], true, 0, 500}}, show_, false, WantCard{s2_[0], 500, false}},
      {"no cutoff applies", {{s1_[0], true, 0, 1}}, show_, false, WantCard{s1_[1], 1, false}},
      {"part-way resumes", {{s1_[1], false, 40, 500}}, show_, false, WantCard{s1_[1], 500, true}},
      {"a season stays in its season", {{s1_[2], true, 0, 500}}, season1_, true, std::nullopt},
      {"fully watched season",
       {{s1_[0], true, 0, 1}, {s1_[1], true, 0, 2}, {s1_[2], true, 0, 3}},
       season1_,
       true,
       std::nullopt},
      {"skips watched episodes after the anchor",
       {{s1_[0], true, 0, 9}, {s1_[1], true, 0, 2}},
       show_,
       false,
       WantCard{s1_[2], 9, false}},
      {"unwatched earlier episode before the anchor is passed over",
       {{s1_[1], true, 0, 9}},
       season1_,
       true,
       WantCard{s1_[2], 9, false}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string who = "next-" + std::to_string(++n);
    for (const auto& v : c.views) state(who, v.item, v.watched, v.offset, v.at);
    auto card = store_->NextUpFor(ctx_, who, c.item, c.season);
    ASSERT_TRUE(card) << c.name << ": " << card.error().Message();
    ASSERT_EQ(card->has_value(), c.want.has_value()) << c.name;
    // Having nothing next is a valid, successful answer; both sides are empty then, and there is
    // no card to look into.
    if (!c.want) continue;
    EXPECT_EQ((*card)->Item.ID, c.want->item) << c.name;
    EXPECT_EQ((*card)->PlayedAt, c.want->playedAt) << c.name;
    EXPECT_EQ((*card)->Resume, c.want->resume) << c.name;
  }
}

TEST_F(ReadsTest, PartForPlaybackChecksItemAndLibrary) {
  // Playback asks by part and not by item, so the store has to go from the part to its item to
  // check the library and whether the item is live.
  const int64_t part =
      scalar("SELECT p.id FROM parts p JOIN media m ON m.id = p.media_id WHERE m.item_id = ?", film_[0]);
  struct Case {
    const char* name;
    AllowedLibs allowed;
    bool found;
  };
  for (const auto& c : std::vector<Case>{{"all", std::nullopt, true},
                                         {"own library", std::vector<int64_t>{films_}, true},
                                         {"empty list", std::vector<int64_t>{}, false},
                                         {"other library", std::vector<int64_t>{shows_}, false}}) {
    auto p = store_->PartForPlayback(ctx_, part, c.allowed);
    ASSERT_TRUE(p) << c.name;
    ASSERT_EQ(p->has_value(), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ((*p)->Path, "/media/films/matrix.mkv");
      EXPECT_EQ((*p)->SizeBytes, 1000);
      // The fixture gives film k a duration of 1000 * (k + 1) ms, so film 0 has 1000.
      EXPECT_EQ((*p)->DurationMs, 1000);
      // The part does have streams in the catalogue; this read leaves them out, so code that needs
      // them must get them another way.
      EXPECT_TRUE((*p)->Streams.empty());
    }
  }
  // Only the item is marked as deleted while its part row stays as it was, and the part must still
  // no longer be offered.
  exec("UPDATE items SET deleted_at = 5 WHERE id = " + id(film_[0]));
  auto gone = store_->PartForPlayback(ctx_, part, std::nullopt);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  auto missing = store_->PartForPlayback(ctx_, 999999, std::nullopt);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(ReadsTest, SubtitleStreamForPartReadsSubtitlesOnly) {
  const int64_t part =
      scalar("SELECT p.id FROM parts p JOIN media m ON m.id = p.media_id WHERE m.item_id = ?", film_[0]);
  exec(
      "INSERT INTO streams(part_id, stream_index, type, codec, language, is_external, is_hearing_impaired, path,"
      " source) VALUES (" +
      id(part) + ", 2000, 'subtitle', 'webvtt', 'eng', 1, 1, '/assets/s.vtt', 'opensubtitles')");
  // The last argument is the stream's index within the part, not a row id: 2 is the subtitle that
  // the fixture committed with the film. It lies inside the media file and therefore has no path
  // and no source.
  auto embedded = store_->SubtitleStreamForPart(ctx_, part, 2);
  ASSERT_TRUE(embedded && embedded->has_value());
  EXPECT_EQ((*embedded)->Type, "subtitle");
  EXPECT_EQ((*embedded)->Codec, "subrip");
  EXPECT_EQ((*embedded)->Language, "eng");
  EXPECT_FALSE((*embedded)->Path.has_value());
  EXPECT_FALSE((*embedded)->Source.has_value());
  EXPECT_FALSE((*embedded)->External);

  auto managed = store_->SubtitleStreamForPart(ctx_, part, 2000);
  ASSERT_TRUE(managed && managed->has_value());
  // For an external subtitle the path leads to a file of its own, so it must come back together
  // with the external mark.
  EXPECT_EQ((*managed)->Path, "/assets/s.vtt");
  EXPECT_EQ((*managed)->Source, "opensubtitles");
  EXPECT_TRUE((*managed)->External);
  EXPECT_TRUE((*managed)->HearingImpaired);

  // Index 1 exists but is the audio stream. The answer is an empty one, as for an index that does
  // not exist, so a caller cannot be handed a stream of another type.
  auto audio = store_->SubtitleStreamForPart(ctx_, part, 1);
  ASSERT_TRUE(audio);
  EXPECT_FALSE(audio->has_value());
}

}  // namespace
}  // namespace orvo::store
