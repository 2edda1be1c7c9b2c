/*
 * Checks how a file's path and its two nearest folder names become titles, sort titles, years and,
 * for episodes, a show path with keys and GUIDs. The name tests hand made-up FoundFile values to
 * IdentifyName, where the library's type chooses between episode and film parsing, and check that
 * PathDisplayTitle agrees with the title built from the identified fields. The last test writes a
 * real file and calls IdentifyOne, which also hashes it and must fail when another file has taken
 * its path since the walk.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "bare_scanner.h"
#include "base/library_file.h"
#include "scanner/keys.h"
#include "temp_dir.h"

using namespace orvo;
using namespace orvo::scanner;
namespace fs = std::filesystem;

namespace {

store::Library Lib(std::string type) {
  store::Library lib;
  lib.ID = 4;
  lib.Type = std::move(type);
  return lib;
}

// The first three strings go into the FoundFile; the rest is what must come out. An unset year
// expects no year at all, which differs from 0.
struct LayoutCase {
  std::string path, parent, grandparent;
  std::string show;
  std::optional<int> year;
  int season, episode;
  std::string title, display;
};

}  // namespace

// Episode files in the folder layouts people use, and the show, season and episode they land in.
TEST(IdentifyEpisode, LayoutsTable) {
  BareScanner bare;
  Deps d = bare.deps();
  // Must be set before build, which takes d by move; it becomes the server part of the GUIDs.
  d.ServerID = "srv";
  Core& s = bare.build(std::move(d));
  // Some rows need care. S02E01E02 is filed under its first episode, 1. "Saison 1" is not taken
  // for a season folder, so it becomes the show's name although the folder above says "Les
  // Revenants". Where no text follows the episode marker, the title is "Episode" and the number.
  const LayoutCase cases[] = {
      {"/tv/Breaking Bad/Season 1/Breaking.Bad.S01E01.Pilot.720p.mkv", "Season 1", "Breaking Bad", "Breaking Bad",
       std::nullopt, 1, 1, "Pilot", "Breaking Bad S01E01"},
      {"/tv/The Office (2005)/season.02/The.Office.S02E01E02.The.Dundies.mkv", "season.02", "The Office (2005)",
       "The Office", 2005, 2, 1, "The Dundies", "The Office S02E01"},
      {"/tv/Doctor Who {tvdb-78804}/S03/Doctor Who 3x05 - Evolution.mkv", "S03", "Doctor Who {tvdb-78804}",
       "Doctor Who", std::nullopt, 3, 5, "Evolution", "Doctor Who S03E05"},
      {"/tv/Show/Specials/Show S00E01 Making Of.mkv", "Specials", "Show", "Show", std::nullopt, 0, 1, "Making Of",
       "Show S00E01"},
      // An S00 file inside "Season 3" is placed in season 3.
      {"/tv/Show/Season 3/Show S00E04.mkv", "Season 3", "Show", "Show", std::nullopt, 3, 4, "Episode 4", "Show S03E04"},
      // No season folder: the parent is the show.
      {"/tv/Firefly/Firefly.S01E02.mkv", "Firefly", "", "Firefly", std::nullopt, 1, 2, "Episode 2", "Firefly S01E02"},
      {"/tv/Shows/Firefly/Firefly.S01E03.mkv", "Firefly", "Shows", "Firefly", std::nullopt, 1, 3, "Episode 3",
       "Firefly S01E03"},
      // A season folder directly in the location names the show itself.
      {"/tv/Season 2/Something S02E01.mkv", "Season 2", "", "Season 2", std::nullopt, 2, 1, "Episode 1",
       "Season 2 S02E01"},
      // Files at a location's root.
      {"/tv/Show Name S01E01.mkv", "", "", "Show Name", std::nullopt, 1, 1, "Episode 1", "Show Name S01E01"},
      {"/tv/Dark.2017.S01E01.Secrets.mkv", "", "", "Dark", 2017, 1, 1, "Secrets", "Dark S01E01"},
      {"/tv/S01E01.mkv", "", "", "Unknown Series", std::nullopt, 1, 1, "Episode 1", "Unknown Series S01E01"},
      // Non-ASCII letters.
      {"/tv/Les Revenants/Saison 1/Les Revenants S01E01 Camille.mkv", "Saison 1", "Les Revenants", "Saison 1",
       std::nullopt, 1, 1, "Camille", "Saison 1 S01E01"},
      {"/tv/Złoto (2020)/Season 1/Złoto.S01E02.Łódź.mkv", "Season 1", "Złoto (2020)", "Złoto", 2020, 1, 2, "Łódź",
       "Złoto S01E02"},
      {"/tv/[Group] Anime/Anime - 1x12 [1080p].mkv", "[Group] Anime", "", "Anime", std::nullopt, 1, 12, "Episode 12",
       "Anime S01E12"},
  };
  for (const auto& c : cases) {
    // Size 10 and time 20 differ so that swapped fields would fail the checks below.
    FoundFile f{c.path, c.parent, c.grandparent, 10, 20};
    auto got = s.IdentifyName(Lib("show"), f);
    // The two asserts stop the test before the empty results would be dereferenced.
    ASSERT_TRUE(got) << c.path;
    ASSERT_TRUE(got->show) << c.path;
    const store::ShowPath& sp = *got->show;
    EXPECT_EQ(sp.ShowTitle, c.show) << c.path;
    EXPECT_EQ(sp.ShowYear, c.year) << c.path;
    EXPECT_EQ(sp.Season, c.season) << c.path;
    EXPECT_EQ(got->file.Idx, c.episode) << c.path;
    EXPECT_EQ(got->file.Title, c.title) << c.path;
    EXPECT_EQ(got->file.MetadataType, "episode");
    EXPECT_EQ(got->file.Path, c.path);
    EXPECT_EQ(got->file.SizeBytes, 10);
    EXPECT_EQ(got->file.MtimeNs, 20);
    // One title is built from the identified fields, the other straight from the path; both must
    // give the same text.
    EXPECT_EQ(displayTitle(got->file, &sp), c.display) << c.path;
    EXPECT_EQ(s.PathDisplayTitle(Lib("show"), f), c.display) << c.path;
    // The key is recomputed from the expected title and year, so folder spelling such as
    // "{tvdb-78804}" must leave no trace in it.
    EXPECT_EQ(sp.ShowKey, ShowKey(c.show, c.year));
    EXPECT_EQ(sp.ShowGUID, "local://srv/4/" + sp.ShowKey);
    EXPECT_EQ(sp.SeasonKey, SeasonKey(c.show, c.year, c.season));
    EXPECT_EQ(sp.SeasonGUID, "local://srv/4/" + sp.SeasonKey);
  }
}

TEST(IdentifyEpisode, FieldsAndContainers) {
  BareScanner bare;
  Deps d = bare.deps();
  d.ServerID = "srv";
  Core& s = bare.build(std::move(d));
  auto got = s.IdentifyName(Lib("show"), {"/tv/The Office (2005) {tvdb-73244}/Season 1/Office S01E03 Health Care.mkv",
                                          "Season 1", "The Office (2005) {tvdb-73244}", 1, 1});
  ASSERT_TRUE(got && got->show);
  // The episode number is padded to four digits ahead of the lower-case title, so that as text
  // episode 3 sorts before episode 10.
  EXPECT_EQ(got->file.SortTitle, "0003 health care");
  EXPECT_TRUE(got->file.ExternalIDs.empty());  // ids in an episode's name are not kept
  // The leading article and the year are both gone, which is also why the two folder spellings
  // below can meet in one show.
  EXPECT_EQ(got->show->ShowSortTitle, "office");
  EXPECT_EQ(got->show->ShowIDs, (std::map<std::string, std::string>{{"tvdb", "73244"}}));

  // "The Office (2005)" and "Office (2005)" share one show container.
  auto other =
      s.IdentifyName(Lib("show"), {"/tv/Office (2005)/Season 1/Office S01E04.mkv", "Season 1", "Office (2005)", 1, 1});
  ASSERT_TRUE(other && other->show);
  EXPECT_EQ(other->show->ShowKey, got->show->ShowKey);
  EXPECT_EQ(other->show->SeasonGUID, got->show->SeasonGUID);

  // No episode marker: skipped, and titled by its file name.
  FoundFile bad{"/tv/Show/Show - 105.mkv", "Show", "", 1, 1};
  // The bare 105 is not split into season 1, episode 5.
  EXPECT_FALSE(s.IdentifyName(Lib("show"), bad));
  EXPECT_EQ(s.PathDisplayTitle(Lib("show"), bad), "Show - 105.mkv");
}

TEST(IdentifyMovie, NamesAndFolders) {
  BareScanner bare;
  Core& s = bare.build();
  struct Case {
    FoundFile f;
    std::string title, sortTitle, display;
    std::optional<int> year;
  };
  // "movie.mkv" says nothing, so the folder gives the title. With two year-like numbers, 2049
  // stays in the title and 2017 is the year; a lone 2012 is the title and leaves no year. Sort
  // titles drop the article, fold accents and pad numbers to ten digits.
  const Case cases[] = {
      {{"/m/The Matrix (1999)/movie.mkv", "The Matrix (1999)", "", 1, 1},
       "The Matrix",
       "matrix",
       "The Matrix (1999)",
       1999},
      {{"/m/Blade.Runner.2049.2017.1080p.BluRay.x264-GRP.mkv", "", "", 1, 1},
       "Blade Runner 2049",
       "blade runner 0000002049",
       "Blade Runner 2049 (2017)",
       2017},
      {{"/m/2012.mkv", "", "", 1, 1}, "2012", "0000002012", "2012", std::nullopt},
      {{"/m/Films/Amélie (2001).mkv", "Films", "", 1, 1}, "Amélie", "amelie", "Amélie (2001)", 2001},
  };
  for (const auto& c : cases) {
    auto got = s.IdentifyName(Lib("movie"), c.f);
    ASSERT_TRUE(got);
    // A film has no show path, so displayTitle below gets a null one.
    EXPECT_FALSE(got->show);
    EXPECT_EQ(got->file.Title, c.title) << c.f.path;
    EXPECT_EQ(got->file.SortTitle, c.sortTitle) << c.f.path;
    EXPECT_EQ(got->file.Year, c.year) << c.f.path;
    EXPECT_EQ(got->file.MetadataType, "");
    EXPECT_FALSE(got->file.Idx);
    EXPECT_EQ(displayTitle(got->file, nullptr), c.display);
    EXPECT_EQ(s.PathDisplayTitle(Lib("movie"), c.f), c.display);
  }
  auto ids = s.IdentifyName(
      Lib("movie"), {"/m/Heat (1995) {imdb-tt0113277}/Heat {tmdb-949}.mkv", "Heat (1995) {imdb-tt0113277}", "", 1, 1});
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->file.Title, "Heat");
  // Ids from the folder name and the file name are merged into one map.
  EXPECT_EQ(ids->file.ExternalIDs, (std::map<std::string, std::string>{{"imdb", "tt0113277"}, {"tmdb", "949"}}));
}

// The walked file is hashed, and recorded as the part's file; one put under its name since the
// walk is another file, whatever its size and time.
TEST(IdentifyOne, HashesTheWalkedFileAndReportsReadErrors) {
  orvo::testing::TempDir tmp;
  const fs::path& dir = tmp.path();
  std::string path = (dir / "Film (2000).mkv").string();
  // The temporary stream closes at the end of the statement, so the 1000 bytes are on disk before
  // stat runs.
  std::ofstream(path) << std::string(1000, 'a');
  // Fills a FoundFile from stat: the time as whole nanoseconds, plus device and inode, which tell
  // the file apart from another of equal size and time.
  auto walked = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return FoundFile{path,
                     "",
                     "",
                     int64_t(st.st_size),
                     int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     uint64_t(st.st_dev),
                     uint64_t(st.st_ino)};
  };
  const FoundFile f = walked();
  BareScanner bare;
  Core& s = bare.build();
  auto got = s.IdentifyOne(Lib("movie"), f);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->file.ContentHash.size(), 26u);
  EXPECT_EQ((*got)->file.MovieHash, "");
  EXPECT_EQ((*got)->file.Title, "Film");
  EXPECT_EQ((*got)->file.Found.Stamp, f.Stamp());
  EXPECT_EQ((*got)->file.Found.RealDir, fs::canonical(dir).string());

  // Two levels of result: the call succeeds, but its value is empty because the name has no
  // episode marker.
  auto skipped = s.IdentifyOne(Lib("show"), f);
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(*skipped);

  // Created while the first file still exists, so the two cannot share an inode number.
  const std::string other = (dir / "other").string();
  std::ofstream(other) << std::string(1000, 'b');
  // UTIME_OMIT leaves the access time alone; the second entry splits the nanosecond count back
  // into seconds and remainder, giving the new file the old one's modification time.
  struct timespec times[2] = {{0, UTIME_OMIT}, {f.mtimeNs / 1'000'000'000, f.mtimeNs % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  // The rename keeps the new file's inode, so size and time match f and the inode does not.
  fs::rename(other, path);
  auto swapped = s.IdentifyOne(Lib("movie"), f);
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(swapped.error().Is(base::ErrLibraryFileChanged)) << swapped.error().Message();

  fs::remove(path);
  // A missing file is an error, unlike the skipped file above, which is an empty success.
  auto gone = s.IdentifyOne(Lib("movie"), f);
  EXPECT_FALSE(gone);
}
