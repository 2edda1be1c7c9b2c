// The NFO reader: the small XML documents (or plain link lines) that owners keep beside their
// media, read into the item fields and provider ids they give. A pure function of the bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvo::scanner {

// What one NFO file says; texts trimmed, empty when not given.
struct NFO {
  std::string Title;
  std::string SortTitle;
  std::optional<int64_t> Year;
  std::string Summary;  // plot, else outline
  std::string Tagline;
  std::string ContentRating;  // mpaa
  std::string Studio;
  std::string AirDate;      // YYYY-MM-DD
  std::string ReleaseDate;  // AirDate, except for episode files
  std::vector<std::string> Genres;
  std::map<std::string, std::string> ExternalIDs;  // "tmdb", "imdb", "tvdb" -> id
  std::optional<int64_t> Episode;
};

// One top-level element of an NFO file: its name, the text of its direct children (the first
// of each name), every genre text and every uniqueid.
struct NFOBlock {
  struct UniqueID {
    std::string type;
    std::string isDefault;  // the "default" attribute as written
    std::string id;
  };
  std::string name;
  std::map<std::string, std::string> fields;
  std::vector<std::string> genres;
  std::vector<UniqueID> uniqueIDs;

  // The text of a direct child, "" when absent.
  const std::string& Field(const std::string& key) const;
};

// Reads an NFO file. wantRoot (may be empty) is the root element the file must have;
// wantEpisode (0: none) picks one element of a multi-episode file.
base::Result<NFO> parseNFO(std::string_view data, std::string_view wantRoot, int64_t wantEpisode);

// The provider ids named by links or "key: id" pairs in plain text.
std::map<std::string, std::string> providerIDsFromText(std::string_view text);

// The top-level elements of the XML part of a file: lenient about missing end tags, undefined
// entities and Windows-1252 bytes. An error before the first element is returned; one after
// it ends the reading and keeps what was read.
base::Result<std::vector<NFOBlock>> decodeNFOBlocks(std::string_view xml);

// "YYYY-MM-DD" of a date written as YYYY-MM-DD[...], DD/MM/YYYY or YYYY; "" otherwise.
std::string isoDate(std::string_view text);

// The decimal integer of the trimmed text, or fallback when it is not one.
int64_t atoiOr(std::string_view text, int64_t fallback);

// Stores the trimmed value under key when it is not empty and key has no entry yet.
void setIfMissing(std::map<std::string, std::string>& ids, const std::string& key, std::string_view value);

}  // namespace orvo::scanner
