// File and folder name parsing: film titles, years and provider-id tags, episode markers and
// season folders.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::scanner {

// What a film, show or folder name says: its title, a year and provider ids ("tmdb", "imdb",
// "tvdb" to the id as written).
struct NameParse {
  std::string title;
  std::optional<int> year;
  std::map<std::string, std::string> ids;

  bool operator==(const NameParse&) const = default;
};

// What an episode file name says. lastEpisode equals episode unless the name gives a range.
struct EpisodeParse {
  int season = 0;
  int episode = 0;
  int lastEpisode = 0;
  std::string title;
  bool ok = false;

  bool operator==(const EpisodeParse&) const = default;
};

// The season number a folder name gives ("Season 2", "S02", "Specials" is 0).
struct SeasonFolder {
  int season = 0;
  bool ok = false;
};

// Whitespace runs become one space; blanks, "-", "–", "." and "_" go from both ends.
std::string cleanup(std::string_view s);

// Parses one file or folder name (without extension) into title, year and ids.
NameParse parseOne(std::string_view name);

// A film's title, year and ids from its file name (without extension) and its folder's name
// (empty when the file lies directly in a library location); a titled folder with a year wins.
NameParse ParseMovieName(std::string_view file, std::string_view folder);

// parseOne of the base name of path without its extension.
NameParse ParseMovieFile(std::string_view path);

// A show folder's title, year and ids.
NameParse ParseShowFolder(std::string_view folder);

// Season, episode (range) and episode title from an episode file name without extension.
EpisodeParse ParseEpisodeName(std::string_view name);

// The episode title in the text that follows an episode marker, cut at the first release token.
std::string episodeTitleAfter(std::string_view rest);

// Whether a folder name is a season folder, and its number.
SeasonFolder ParseSeasonFolder(std::string_view name);

// The base name of path without its extension (the text from the base name's last ".").
std::string_view StemOf(std::string_view path);

// The text before the first season-episode marker of name (all of it when there is none).
std::string_view BeforeEpisodeMarker(std::string_view name);

}  // namespace orvo::scanner
