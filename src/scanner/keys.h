// Stable keys and local GUIDs of show and season containers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::scanner {

// The 16 hex digits that a show's key and its seasons' keys share, from the show's sort title.
std::string showKeyDigits(std::string_view sortTitle, std::optional<int> year);

// The show key and the season key of the shared digits.
std::string showKeyOf(std::string_view digits);
std::string seasonKeyOf(std::string_view digits, int season);

// "local://<server id>/<library id>/<key>".
std::string localGUID(std::string_view serverID, int64_t libraryID, std::string_view key);

// "show/" and the first 16 hex digits of SHA-256 over the sort title, "|" and the year (or "-"):
// titles that sort alike with the same year share a key.
std::string ShowKey(std::string_view showTitle, std::optional<int> year);

// "season/", the show key's 16 digits, "/" and the season number.
std::string SeasonKey(std::string_view showTitle, std::optional<int> year, int season);

// "local://<server id>/<library id>/<show key>".
std::string ShowGUID(std::string_view serverID, int64_t libraryID, std::string_view showTitle, std::optional<int> year);

// "local://<server id>/<library id>/<season key>".
std::string SeasonGUID(std::string_view serverID, int64_t libraryID, std::string_view showTitle,
                       std::optional<int> year, int season);

}  // namespace orvo::scanner
