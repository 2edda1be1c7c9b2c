// Libraries: settings, creation with clean and non-overlapping folders, administration and removal.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/paths.h"
#include "base/text.h"
#include "store/library.h"
#include "temp_dir.h"
#include "write_fixture.h"

namespace orvo::store {
namespace {

// Each key is read by itself, so a value of the wrong type costs only its own setting: with
// visibility 7 and "newest" in one object, visibility falls back to "default" and the sorting is
// kept. Text that is not JSON gives the defaults throughout and no error.
TEST(LibrarySettingsTest, ParseFillsDefaults) {
  struct Case {
    const char* stored;
    const char* visibility;
    bool original;
    const char* sorting;
    bool assets;
    bool nfo;
  };
  const Case cases[] = {
      {"{}", "default", false, "oldest", true, true},
      {"not json at all", "default", false, "oldest", true, true},
      {R"({"useLocalAssets":false})", "default", false, "oldest", false, true},
      {R"({"visibility":"excludeHome","useOriginalTitles":true,"episodeSorting":"newest","readNfo":false})",
       "excludeHome", true, "newest", true, false},
      {R"({"visibility":7,"useLocalAssets":"no","episodeSorting":"newest"})", "default", false, "newest", true, true},
  };
  for (const auto& c : cases) {
    LibrarySettings s = parseSettings(c.stored);
    EXPECT_EQ(s.Visibility, c.visibility) << c.stored;
    EXPECT_EQ(s.UseOriginalTitles, c.original) << c.stored;
    EXPECT_EQ(s.EpisodeSorting, c.sorting) << c.stored;
    EXPECT_EQ(s.LocalAssetsEnabled(), c.assets) << c.stored;
    EXPECT_EQ(s.NfoEnabled(), c.nfo) << c.stored;
  }
  // Settings are written out in full. The two switches that are unset in a fresh object appear as
  // true, which agrees with what LocalAssetsEnabled and NfoEnabled report for them.
  EXPECT_EQ(
      encodeSettings(LibrarySettings{}),
      R"({"visibility":"default","useOriginalTitles":false,"episodeSorting":"oldest","useLocalAssets":true,"readNfo":true})");
}

// Empty strings are valid and stand for an unset choice. The words are compared with letter case,
// so "Default" is refused, and visibility is checked first: "bad" with "worse" reports the
// visibility alone.
TEST(LibrarySettingsTest, Validate) {
  struct Case {
    const char* visibility;
    const char* sorting;
    const char* err;  // nullptr: valid
  };
  const Case cases[] = {
      {"", "", nullptr},
      {"excludeHomeSearch", "newest", nullptr},
      {"Default", "", "visibility \"Default\": want default, excludeHome or excludeHomeSearch"},
      {"bad", "worse", "visibility \"bad\": want default, excludeHome or excludeHomeSearch"},
      {"default", "Oldest", "episodeSorting \"Oldest\": want oldest or newest"},
  };
  for (const auto& c : cases) {
    LibrarySettings s;
    s.Visibility = c.visibility;
    s.EpisodeSorting = c.sorting;
    auto r = s.Validate();
    if (!c.err) {
      EXPECT_TRUE(r) << c.visibility << "/" << c.sorting;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

// The chain is taken whole or not at all. In ["a",2] the number spoils the list, so "a" is dropped
// with it, and malformed text gives an empty chain instead of an error.
TEST(LibrarySettingsTest, ParseChain) {
  EXPECT_EQ(parseChain(R"(["http://m/tmdb","http://m/tvdb"])"),
            (std::vector<std::string>{"http://m/tmdb", "http://m/tvdb"}));
  EXPECT_TRUE(parseChain("[]").empty());
  EXPECT_TRUE(parseChain(R"({"a":1})").empty());
  EXPECT_TRUE(parseChain(R"(["a",2])").empty());
  EXPECT_TRUE(parseChain("").empty());
}

class LibraryWriteTest : public WriteFixture {};

TEST_F(LibraryWriteTest, CreateStoresDefaultsAndCleanLocations) {
  CreateLibraryParams p;
  p.Type = "movie";
  p.Title = "Films";
  // The second path is cleaned as text: "." and the doubled slash vanish and films/.. cancels out,
  // which leaves /media/more/extra. The first one loses its trailing slash.
  p.Locations = {"/media/films/", "/media/./more//films/../extra"};
  auto lib = store_->CreateLibrary(ctx_, p);
  ASSERT_TRUE(lib) << lib.error().Message();
  EXPECT_EQ(lib->Language, "en-US");
  EXPECT_TRUE(lib->ProviderChain.empty());
  EXPECT_EQ(lib->Locations, (std::vector<std::string>{"/media/films", "/media/more/extra"}));
  // An unset chain is stored as the JSON text [] and not as NULL or an empty string.
  EXPECT_EQ(text("SELECT provider_chain FROM libraries WHERE id = ?", lib->ID), "[]");
  EXPECT_EQ(text("SELECT settings FROM libraries WHERE id = ?", lib->ID), encodeSettings(LibrarySettings{}));

  auto read = store_->LibraryByID(ctx_, lib->ID);
  // Two layers are checked: the read must succeed, and the optional inside must hold a library. An
  // unknown id further down passes the first and not the second.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->Locations, lib->Locations);
  EXPECT_EQ((*read)->Settings, LibrarySettings{}.Normalize());

  auto none = store_->LibraryByID(ctx_, lib->ID + 100);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(LibraryWriteTest, LocationsOfAnotherLibraryAreRefused) {
  int64_t first = library("movie", {"/m/Film"});
  struct Case {
    const char* location;
    bool refused;
    const char* err;  // full text when refused
  };
  // Paths are compared by whole components and with letter case. "/m/Films" starts with the same
  // characters as "/m/Film" but is a sibling, so it is accepted, and so is "/m/film". "/m" is
  // refused from the other side, since it would contain the existing folder.
  const Case cases[] = {
      {"/m/Film", true, "location \"/m/Film\": location already belongs to a library"},
      {"/m/Film/", true, "location \"/m/Film\": location already belongs to a library"},
      {"/m/Film/Extras", true, "location \"/m/Film/Extras\": inside \"/m/Film\", a location of library 1"},
      {"/m", true, "location \"/m\": around \"/m/Film\", a location of library 1"},
      {"/m/Films", false, nullptr},
      {"/m/film", false, nullptr},
      {"relative/path", true, "location \"relative/path\": not an absolute path"},
  };
  // The expected messages spell out "library 1", so the id has to be 1 before they can be
  // compared.
  ASSERT_EQ(first, 1);
  for (const auto& c : cases) {
    CreateLibraryParams p;
    p.Type = "show";
    p.Title = c.location;
    p.Locations = {c.location};
    auto lib = store_->CreateLibrary(ctx_, p);
    if (!c.refused) {
      ASSERT_TRUE(lib) << c.location << ": " << lib.error().Message();
      // Removes the accepted library so that each case meets the first library alone and the count
      // of 1 below keeps its meaning.
      auto del = store_->DeleteLibrary(ctx_, lib->ID);
      ASSERT_TRUE(del && del->Found);
      continue;
    }
    ASSERT_FALSE(lib) << c.location;
    EXPECT_EQ(lib.error().Message(), c.err);
    // A relative path is refused for its form before ownership matters, so it does not carry the
    // ErrLocationTaken sentinel.
    if (c.location[0] == '/') {
      EXPECT_TRUE(lib.error().Is(ErrLocationTaken)) << c.location;
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM libraries"), 1) << "nothing of a refused library remains";
  }

  // Adding a folder to an existing library follows the same rules; an exact duplicate is the
  // sentinel itself.
  int64_t second = library("show", {"/tv"});
  auto dup = store_->AddLocation(ctx_, second, "/m/Film/");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "location already belongs to a library");
  EXPECT_TRUE(dup.error().Is(ErrLocationTaken));
  auto inside = store_->AddLocation(ctx_, second, "/m/Film/x");
  ASSERT_FALSE(inside);
  EXPECT_TRUE(inside.error().Is(ErrLocationTaken));
  ASSERT_TRUE(store_->AddLocation(ctx_, second, "/tv2/"));
  // The location was stored as "/tv2", so deletion has to clean its argument in the same way for
  // "/tv2/" to match.
  ASSERT_TRUE(store_->DeleteLocation(ctx_, second, "/tv2/"));
  auto lib = store_->LibraryByID(ctx_, second);
  ASSERT_TRUE(lib && *lib);
  EXPECT_EQ((*lib)->Locations, std::vector<std::string>{"/tv"});
}

// A folder reached through a symbolic link is the folder it names: a link to another library's
// folder, into it or around it is taken as well.
TEST_F(LibraryWriteTest, LinkedLocationsOfAnotherLibraryAreRefused) {
  testing::TempDir media;
  // The folders have to exist before the library and the links are checked, because a link is
  // followed on disk to the folder it names.
  std::filesystem::create_directories(media / "films/extras");
  std::filesystem::create_directories(media / "other");
  std::filesystem::create_directory_symlink(media / "films", media / "films-link");
  std::filesystem::create_directory_symlink(media / "films/extras", media / "extras-link");
  std::filesystem::create_directory_symlink(media.path(), media / "all-link");
  std::filesystem::create_directory_symlink(media / "other", media / "other-link");
  int64_t first = library("movie", {media.file("films")});
  struct Case {
    std::string location;
    std::string err;  // "" when accepted
  } cases[] = {
      {media.file("films-link"), "the same folder as"},
      {media.file("films-link/extras"), "inside"},
      {media.file("extras-link"), "inside"},
      {media.file("all-link"), "around"},
      {media.file("other-link"), ""},
      {media.file("films-link2"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    CreateLibraryParams p;
    p.Type = "show";
    p.Title = "Linked";
    p.Locations = {c.location};
    auto lib = store_->CreateLibrary(ctx_, p);
    if (c.err.empty()) {
      ASSERT_TRUE(lib) << lib.error().Message();
      ASSERT_TRUE(store_->DeleteLibrary(ctx_, lib->ID));
    } else {
      ASSERT_FALSE(lib);
      EXPECT_TRUE(lib.error().Is(ErrLocationTaken));
      // The message quotes the path as it was given, after cleaning, and not the folder the link
      // leads to. The other path is the one stored for the first library.
      EXPECT_EQ(lib.error().Message(), "location " + base::Quote(base::CleanPath(c.location)) + ": " + c.err + " " +
                                           base::Quote(media.file("films")) + ", a location of library " +
                                           std::to_string(first));
    }
    // Adding the folder to an existing library follows the same rule.
    int64_t second = library("show", {media.file("tv-" + std::to_string(&c - cases))});
    // A refusal is wanted exactly where creation was refused. The show library has a folder of its
    // own, numbered by the position of the case in the array, so that its creation cannot clash.
    EXPECT_EQ(bool(store_->AddLocation(ctx_, second, c.location)), c.err.empty());
    // Deletes the helper library together with whatever folder it was just given; a leftover link
    // would collide with later cases.
    ASSERT_TRUE(store_->DeleteLibrary(ctx_, second));
  }
}

TEST_F(LibraryWriteTest, CountsAndUpdate) {
  int64_t shows = library("show", {"/tv"});
  auto e1 = episode(shows, "Show", 1, 1, "/tv/Show/s01e01.mkv", "h1");
  episode(shows, "Show", 1, 2, "/tv/Show/s01e02.mkv", "h2");
  int64_t films = library("movie", {"/films"});
  auto f1 = commitOne(films, file("/films/a.mkv", "fa"));
  auto f2 = commitOne(films, file("/films/b.mkv", "fb"));
  // Gives the first film a match. The second then loses its only part, which soft-deletes it, so
  // one matched film should remain in the counts.
  exec("INSERT INTO item_metadata_state(item_id, provider_base, provider_guid, matched_at, refreshed_at) VALUES (" +
       std::to_string(f1.ItemID) + ", 'http://m/tmdb', 'orvo://movie/tmdb-1', 1, 1)");
  ASSERT_TRUE(store_->RemoveParts(ctx_, {f2.PartID}));

  auto libs = store_->Libraries(ctx_);
  ASSERT_TRUE(libs) << libs.error().Message();
  ASSERT_EQ(libs->size(), 2u);
  EXPECT_EQ((*libs)[0].ItemCount, 1) << "a show counts once";
  EXPECT_EQ((*libs)[0].UnmatchedCount, 1);
  EXPECT_EQ((*libs)[1].ItemCount, 1) << "soft-deleted films are left out";
  EXPECT_EQ((*libs)[1].UnmatchedCount, 0);
  (void)e1;

  // The folders alone: the same libraries in the same order, without the counts.
  auto folders = store_->LibraryFolders(ctx_);
  ASSERT_TRUE(folders) << folders.error().Message();
  ASSERT_EQ(folders->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*folders)[i].ID, (*libs)[i].ID);
    EXPECT_EQ((*folders)[i].Title, (*libs)[i].Title);
    EXPECT_EQ((*folders)[i].Locations, (*libs)[i].Locations);
    // The count keeps its zero although each library has one item, because this read does not fill
    // it.
    EXPECT_EQ((*folders)[i].ItemCount, 0);
  }

  // Counts are kept between reads, and never past a committed write.
  auto counts = [&] {
    // Reads the counts in both ways and requires them to agree, so a stale value on either path
    // shows up. Index 1 is the film library, which was created second.
    auto one = store_->LibraryByID(ctx_, films);
    auto all = store_->Libraries(ctx_);
    EXPECT_TRUE(one && *one && all && all->size() == 2u);
    EXPECT_EQ((*one)->ItemCount, (*all)[1].ItemCount);
    EXPECT_EQ((*one)->UnmatchedCount, (*all)[1].UnmatchedCount);
    return std::vector<int64_t>{(*one)->ItemCount, (*one)->UnmatchedCount};
  };
  using Counts = std::vector<int64_t>;
  EXPECT_EQ(counts(), (Counts{1, 0}));
  auto f3 = commitOne(films, file("/films/c.mkv", "fc"));
  // The new film has no match yet, so both numbers go up by one: from {1, 0} to {2, 1}.
  EXPECT_EQ(counts(), (Counts{2, 1}));
  exec("INSERT INTO item_metadata_state(item_id, provider_base, provider_guid, matched_at, refreshed_at) VALUES (" +
       std::to_string(f3.ItemID) + ", 'http://m/tmdb', 'orvo://movie/tmdb-3', 1, 1)");
  // The match was written by plain SQL and not through a store method, and the kept counts still
  // have to follow it: the unmatched number returns to 0.
  EXPECT_EQ(counts(), (Counts{2, 0}));

  clock_ += 5000;
  // An update with no field set still moves updated_at, here to 5000 later, and leaves the title
  // as it was.
  ASSERT_TRUE(store_->UpdateLibrary(ctx_, films, LibraryUpdate{}));
  EXPECT_EQ(scalar("SELECT updated_at FROM libraries WHERE id = ?", films), now());
  EXPECT_EQ(text("SELECT title FROM libraries WHERE id = ?", films), "movie library");
  LibraryUpdate u;
  u.Title = "Renamed";
  // An empty list is not the same as an unset field: it clears the chain, while an unset one would
  // leave the stored chain alone.
  u.ProviderChain = std::vector<std::string>{};
  LibrarySettings s;
  s.Visibility = "excludeHome";
  s.EpisodeSorting = "newest";
  s.UseLocalAssets = false;
  u.Settings = s;
  ASSERT_TRUE(store_->UpdateLibrary(ctx_, films, u));
  auto lib = store_->LibraryByID(ctx_, films);
  ASSERT_TRUE(lib && *lib);
  EXPECT_EQ((*lib)->Title, "Renamed");
  EXPECT_EQ(text("SELECT provider_chain FROM libraries WHERE id = ?", films), "[]");
  EXPECT_FALSE((*lib)->Settings.LocalAssetsEnabled());
  EXPECT_TRUE((*lib)->Settings.NfoEnabled()) << "settings lacking readNfo store it as true";
  // The update did not name a language, so the stored one stays.
  EXPECT_EQ((*lib)->Language, "en-US");
  ASSERT_TRUE(store_->UpdateLibrary(ctx_, 999, u)) << "a missing library is no error";
}

TEST_F(LibraryWriteTest, EmptyTrashAndDeleteLibrary) {
  int64_t shows = library("show", {"/tv"});
  auto a = episode(shows, "Show", 1, 1, "/tv/Show/a.mkv", "ha");
  auto b = episode(shows, "Show", 2, 1, "/tv/Show/b.mkv", "hb");
  auto other = episode(shows, "Other", 1, 1, "/tv/Other/c.mkv", "hc");
  exec("INSERT INTO user_item_views(principal_id, item_id, viewed_at) VALUES ('u1', " + std::to_string(a.ItemID) +
       ", 1)");

  // Nothing is soft-deleted yet, so the live episodes are left alone and the list of removed ids
  // is empty.
  auto none = store_->EmptyTrash(ctx_, shows);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // With nothing empty nothing is written, so no cache of the catalogue is thrown away.
  const uint64_t generation = store_->CatalogueGeneration();
  EXPECT_EQ(store_->HasEmptyAncestors(ctx_, shows), false);
  auto nothing = store_->PruneEmptyAncestors(ctx_, shows);
  ASSERT_TRUE(nothing) << nothing.error().Message();
  EXPECT_EQ(*nothing, 0);
  EXPECT_EQ(store_->CatalogueGeneration(), generation);

  // The order of calls matters from here. RemoveParts soft-deletes the two episodes,
  // PruneEmptyAncestors does the same for the seasons and the show they leave empty, and
  // EmptyTrash then deletes the rows. Without the middle step the seasons and the show would still
  // be live and stay behind.
  ASSERT_TRUE(store_->RemoveParts(ctx_, {a.PartID, b.PartID}));
  EXPECT_EQ(store_->HasEmptyAncestors(ctx_, shows), true);
  auto pruned = store_->PruneEmptyAncestors(ctx_, shows);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 3) << "two seasons and their show";

  auto removed = store_->EmptyTrash(ctx_, shows);
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(removed->size(), 5u) << "two episodes, two seasons, one show";
  // The three are the show, the season and the episode of "Other", which lost no part.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM items WHERE library_id = ?", shows), 3) << "Other's tree stays";
  // The view recorded for the first episode goes with its item.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM user_item_views"), 0);

  // Soft-deletes the last episode without pruning, so the library now holds a live show, a live
  // season and a deleted episode. Deleting the library has to report and remove all three.
  ASSERT_TRUE(store_->RemoveParts(ctx_, {other.PartID}));
  auto missing = store_->DeleteLibrary(ctx_, shows + 10);
  ASSERT_TRUE(missing);
  // An unknown library is a success with Found unset, not an error.
  EXPECT_FALSE(missing->Found);
  auto gone = store_->DeleteLibrary(ctx_, shows);
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_TRUE(gone->Found);
  EXPECT_EQ(gone->ItemIDs.size(), 3u) << "the soft-deleted episode is included";
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM items"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM library_locations"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM libraries"), 0);
}

TEST_F(LibraryWriteTest, FailedReadsAreErrorsNotEmptyResults) {
  int64_t lib = library("movie", {"/films"});
  auto f = commitOne(lib, file("/films/a.mkv", "fa"));
  // The library and the film are stored before the database is closed. An empty answer would
  // therefore be false, and callers could take it for missing data, so each call has to report a
  // failure.
  dbs_.catalogue->Close();
  EXPECT_FALSE(store_->LibraryByID(ctx_, lib));
  EXPECT_FALSE(store_->Libraries(ctx_));
  EXPECT_FALSE(store_->ProbeJobByPart(ctx_, f.PartID, 3));
  EXPECT_FALSE(store_->PartMovieHash(ctx_, f.PartID));
  EXPECT_FALSE(store_->PartExists(ctx_, f.PartID));
  EXPECT_FALSE(store_->PartsUnderPrefix(ctx_, lib, "/films"));
  EXPECT_FALSE(store_->EmptyTrash(ctx_, lib));
  EXPECT_FALSE(store_->DeleteLibrary(ctx_, lib));
}

}  // namespace
}  // namespace orvo::store
