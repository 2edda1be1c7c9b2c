/*
 * Checks the functions that turn the names of film files, episode files and season folders into
 * titles, years, numbers and provider ids. Most tests run a table of names through one function
 * and compare every field of the result, with the name as the failure message. Film names are read
 * together with their folder's name. Episode names are read around a marker such as S01E02: the
 * numbers come from the marker and the title from the text after it. The tests share no state, so
 * a new rule needs only a new row.
 */
#include "scanner/names.h"

#include <gtest/gtest.h>

using namespace orvo::scanner;

namespace {

using Ids = std::map<std::string, std::string>;

// An empty folder means that the file name is all there is to go on. No year means that none was
// recognised, in which case digits that look like one stay in the title.
struct MovieCase {
  std::string file, folder;
  std::string title;
  std::optional<int> year;
  Ids ids;
};

}  // namespace

// Real-world film file and folder names and what the catalogue should call them.
TEST(ParseMovieName, RealWorldNames) {
  // In dotted or underscored names the last plausible year ends the title:
  // Blade.Runner.2049.2017.1080p gives "Blade Runner 2049" and 2017. In names with spaces only a
  // year in parentheses counts, so "Movie 1999" stays whole. A year is not taken if no title would
  // remain, as in "2012" or "(1999)", or if it is out of range, as 1800 is. Of two tags for one
  // provider the last wins, and an upper case tag is no tag but part of the title.
  const MovieCase cases[] = {
      // Dotted release names.
      {"Blade.Runner.2049.2017.1080p.BluRay.x264-GRP", "", "Blade Runner 2049", 2017, {}},
      {"2001.A.Space.Odyssey.1968", "", "2001 A Space Odyssey", 1968, {}},
      {"2001.A.Space.Odyssey.1968.REMASTERED.2160p.UHD", "", "2001 A Space Odyssey", 1968, {}},
      {"The.Matrix.1999.1080p.BluRay.x264.DTS-FGT", "", "The Matrix", 1999, {}},
      {"Inception_2010_720p", "", "Inception", 2010, {}},
      {"1917.2019.2160p.WEB-DL", "", "1917", 2019, {}},
      {"2012.2009.1080p", "", "2012", 2009, {}},
      {"Alien.1979.Directors.Cut.1080p", "", "Alien", 1979, {}},
      {"Some.Movie.720p.WEB", "", "Some Movie 720p WEB", std::nullopt, {}},
      {"Mad.Max.Fury.Road", "", "Mad Max Fury Road", std::nullopt, {}},
      // Year alone or inside a title.
      {"2012", "", "2012", std::nullopt, {}},
      {"1984", "", "1984", std::nullopt, {}},
      {"Movie 1999", "", "Movie 1999", std::nullopt, {}},
      {"2001 A Space Odyssey 1968", "", "2001 A Space Odyssey 1968", std::nullopt, {}},
      {"2001 A Space Odyssey (1968)", "", "2001 A Space Odyssey", 1968, {}},
      {"Blade Runner 2049 (2017)", "", "Blade Runner 2049", 2017, {}},
      {"(1999)", "", "(1999)", std::nullopt, {}},
      {"Movie (1800)", "", "Movie (1800)", std::nullopt, {}},
      // Parenthesised years, brackets, tags and release groups.
      {"The Movie (1999) [1080p] {tmdb-603}", "", "The Movie", 1999, {{"tmdb", "603"}}},
      {"The Matrix (1999) {imdb-tt0133093}", "", "The Matrix", 1999, {{"imdb", "tt0133093"}}},
      {"Heat (1995) [tmdbid-949] [imdbid-tt0113277]", "", "Heat", 1995, {{"imdb", "tt0113277"}, {"tmdb", "949"}}},
      {"Film {tmdb-1} {tmdb-2}", "", "Film", std::nullopt, {{"tmdb", "2"}}},
      {"Film {TMDB-1}", "", "Film {TMDB-1}", std::nullopt, {}},
      {"Arrival (2016) [2160p HDR] - RARBG", "", "Arrival", 2016, {}},
      {"Arrival (2016)-GRP", "", "Arrival", 2016, {}},
      {"Dune (2021) ()", "", "Dune", 2021, {}},
      {"Dune.Part.Two.(2024)", "", "Dune Part Two", 2024, {}},
      {"Some_Film_(2003)_", "", "Some Film", 2003, {}},
      {"[Group] Anime Film (2016) [BD 1080p]", "", "Anime Film", 2016, {}},
      {"Film - Extended Edition (2004)", "", "Film - Extended Edition", 2004, {}},
      {"  Spaced   Out  ", "", "Spaced Out", std::nullopt, {}},
      {"Film – ", "", "Film", std::nullopt, {}},
      // Non-ASCII letters.
      {"Amélie (2001)", "", "Amélie", 2001, {}},
      {"Le.Fabuleux.Destin.d'Amélie.Poulain.2001.1080p", "", "Le Fabuleux Destin d'Amélie Poulain", 2001, {}},
      {"千と千尋の神隠し (2001)", "", "千と千尋の神隠し", 2001, {}},
      {"Das Boot 1981", "", "Das Boot 1981", std::nullopt, {}},
      {"Léon.The.Professional.1994", "", "Léon The Professional", 1994, {}},
      // Folder names.
      {"movie", "The Movie (1999)", "The Movie", 1999, {}},
      {"movie {tmdb-1}", "The Movie (1999) {tmdb-2} {imdb-tt9}", "The Movie", 1999, {{"imdb", "tt9"}, {"tmdb", "1"}}},
      {"Alien.1979.1080p", "Films", "Alien", 1979, {}},
      {"feature", "Movies {tmdb-5}", "feature", std::nullopt, {{"tmdb", "5"}}},
      {"feature {tmdb-1}", "Movies {tmdb-5} {imdb-tt2}", "feature", std::nullopt, {{"imdb", "tt2"}, {"tmdb", "1"}}},
      {"[1080p]", "Heat (1995)", "Heat", 1995, {}},
      {"{tmdb-7}", "Unknown Folder", "Unknown Folder", std::nullopt, {{"tmdb", "7"}}},
      {"Heat (1995)", "Collection", "Heat", 1995, {}},
  };
  for (const auto& c : cases) {
    // A folder with a year in parentheses supplies title and year for a file that has none, so
    // "movie" in "The Movie (1999)" becomes "The Movie". A folder without a year gives its name
    // only if the file's own comes out empty, as with "{tmdb-7}". Ids are merged from both, and
    // the file's win: tmdb 1 in the file beats tmdb 5 in the folder, while the folder's imdb id is
    // kept.
    NameParse got = ParseMovieName(c.file, c.folder);
    EXPECT_EQ(got.title, c.title) << c.file << " | " << c.folder;
    EXPECT_EQ(got.year, c.year) << c.file << " | " << c.folder;
    EXPECT_EQ(got.ids, c.ids) << c.file << " | " << c.folder;
  }
}

TEST(ParseMovieFile, UsesBaseNameWithoutExtension) {
  // The extension has to go before parsing, since a dotted name would otherwise take it for one
  // more word. The file name alone already gives this title and year.
  NameParse got = ParseMovieFile("/media/Films/Alien (1979)/Alien.1979.1080p.mkv");
  EXPECT_EQ(got.title, "Alien");
  EXPECT_EQ(got.year, 1979);
  EXPECT_EQ(ParseMovieFile("/m/The Movie (1999) {tmdb-603}.mp4").ids, (Ids{{"tmdb", "603"}}));
}

TEST(Cleanup, CollapsesAndTrims) {
  EXPECT_EQ(cleanup("  a \t b  "), "a b");
  // Spaces, hyphens, underscores, dots and en dashes are stripped from both ends in any mix.
  // Inside the text a hyphen stays, as the next check shows, and a name made only of such
  // characters becomes empty.
  EXPECT_EQ(cleanup("-_.– Title –._-"), "Title");
  EXPECT_EQ(cleanup("Mission - Impossible"), "Mission - Impossible");
  EXPECT_EQ(cleanup("---"), "");
}

namespace {

// For a file with a single episode, last equals episode. An episode of 0 stands for a name without
// a marker, and then the other numbers are 0 and the title is empty too.
struct EpisodeCase {
  std::string name;
  int season, episode, last;
  std::string title;
};

}  // namespace

TEST(ParseEpisodeName, RealWorldNames) {
  // A second number extends the range: "S01E02 - E04" covers 2 to 4, so episode 3 is included
  // without being named. The marker needs a word boundary before it, and its season may not have
  // four digits, while an episode may, as in S01E1071. The 1x05 form takes no range, and 1x05x06
  // is refused altogether rather than read as episode 5.
  const EpisodeCase cases[] = {
      {"Show.S01E02E03.Title.Here.720p.WEB-DL", 1, 2, 3, "Title Here"},
      {"Show.S01E02-03.Title", 1, 2, 3, "Title"},
      {"Show.S01E02-E03", 1, 2, 3, ""},
      {"Show S01E02 - E04 Finale", 1, 2, 4, "Finale"},
      {"Show 1x05 - Pilot", 1, 5, 5, "Pilot"},
      {"show.2x10.the.end.HDTV", 2, 10, 10, "the end"},
      {"Breaking.Bad.S05E14.Ozymandias.1080p.BluRay.x264-ROVERS", 5, 14, 14, "Ozymandias"},
      {"The Office (US) - S02E01 - The Dundies [WEBDL-1080p]", 2, 1, 1, "The Dundies"},
      {"Game of Thrones - s08e03 - The Long Night", 8, 3, 3, "The Long Night"},
      {"Show S1E2", 1, 2, 2, ""},
      {"Show s1.e2 Title", 1, 2, 2, "Title"},
      {"Show.S01.E02.Title", 1, 2, 2, "Title"},
      {"Show_S03E07_Some_Title_HDTV", 0, 0, 0, ""},  // "_" is a word character: no boundary
      {"Show - S03E07 - Some_Title_HDTV", 3, 7, 7, "Some Title"},
      {"Show S00E01 Special Behind the Scenes", 0, 1, 1, "Special Behind the Scenes"},
      {"Show S2024E01", 0, 0, 0, ""},  // four season digits: not a marker
      {"One Piece S01E1071", 1, 1071, 1071, ""},
      {"Show S01E05 PROPER REPACK", 1, 5, 5, ""},
      {"Show S01E05 Episode Name x265 HEVC", 1, 5, 5, "Episode Name"},
      {"Show S01E05 {tmdb-1} [1080p] Name", 1, 5, 5, "Name"},
      {"Show [S01E05] Name", 0, 0, 0, ""},  // bracketed groups are dropped before the search
      {"Show.S01E05.Ça.Va.1080p", 1, 5, 5, "Ça Va"},
      {"Doctor Who (2005) S13E01 – The Halloween Apocalypse", 13, 1, 1, "The Halloween Apocalypse"},
      {"Show - 105", 0, 0, 0, ""},
      {"Show - Episode 5", 0, 0, 0, ""},
      {"Show S01", 0, 0, 0, ""},
      {"ShowS01E02", 0, 0, 0, ""},  // no word boundary before the "S"
      {"Show 1x05x06", 0, 0, 0, ""},
      {"Show 10x12", 10, 12, 12, ""},
  };
  for (const auto& c : cases) {
    EpisodeParse got = ParseEpisodeName(c.name);
    // Taken from the episode and not the season, because season 0 is valid: S00E01 must parse. A
    // row therefore cannot ask for a valid episode 0.
    bool wantOk = c.episode != 0;
    EXPECT_EQ(got.ok, wantOk) << c.name;
    EXPECT_EQ(got.season, c.season) << c.name;
    EXPECT_EQ(got.episode, c.episode) << c.name;
    EXPECT_EQ(got.lastEpisode, c.last) << c.name;
    EXPECT_EQ(got.title, c.title) << c.name;
  }
}

TEST(EpisodeTitleAfter, StopsAtReleaseTokens) {
  // The input is what follows the marker. The title ends at the first release token, and later
  // words are not picked up again: " HDR10 Name" gives an empty title, not "Name". Separators left
  // over at either end are trimmed.
  const std::pair<std::string, std::string> cases[] = {
      {" - Pilot", "Pilot"},
      {".Title.Here.720p.WEB-DL", "Title Here"},
      {"", ""},
      {" ._-", ""},
      {"1080p", ""},
      {" The Name h.264", "The Name"},
      {" Name DDP5.1 Atmos", "Name"},
      {" Name DTS-HD MA", "Name"},
      {" Name AAC2", "Name"},
      {" HDR10 Name", ""},
      {" Name – ", "Name"},
      {" A  B\tC", "A B C"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(episodeTitleAfter(in), want) << in;
}

TEST(ParseSeasonFolder, Spellings) {
  // The number may follow the word directly or after a space, dot, underscore or hyphen, and
  // further text after it is allowed. "S01E01" is refused, so an episode's name is not taken for a
  // season folder, and so are a four-digit number and a bare "Season".
  const std::tuple<std::string, int, bool> cases[] = {
      {"Season 1", 1, true},   {"Season 02", 2, true},    {"season.02", 2, true},         {"Season_3", 3, true},
      {"Season-4", 4, true},   {"SEASON 10", 10, true},   {"Season10", 10, true},         {"S3", 3, true},
      {"s03", 3, true},        {"S01 (2010)", 1, true},   {"Season 1 - Extras", 1, true}, {" Season 5 ", 5, true},
      {"Specials", 0, true},   {"SPECIALS", 0, true},     {"specials", 0, true},          {"Season 0", 0, true},
      {"Season", 0, false},    {"Extras", 0, false},      {"S01E01", 0, false},           {"Seasons", 0, false},
      {"Staffel 1", 0, false}, {"Season 1000", 0, false}, {"Show Name", 0, false},        {"", 0, false},
  };
  for (const auto& [name, season, ok] : cases) {
    SeasonFolder got = ParseSeasonFolder(name);
    EXPECT_EQ(got.ok, ok) << name;
    // The season is 0 both for specials and for a name that is no season folder, so callers must
    // look at ok before they use it.
    EXPECT_EQ(got.season, season) << name;
  }
}

TEST(BeforeEpisodeMarker, CutsAtFirstMarker) {
  // The space before the marker stays; trimming is left to the caller. A marker at the very start
  // leaves an empty string.
  EXPECT_EQ(BeforeEpisodeMarker("Show Name S01E01"), "Show Name ");
  EXPECT_EQ(BeforeEpisodeMarker("S01E01"), "");
  // Only the S01E01 form is cut here. The 1x01 form, which ParseEpisodeName does read, comes back
  // unchanged.
  EXPECT_EQ(BeforeEpisodeMarker("Show 1x01"), "Show 1x01");
}
