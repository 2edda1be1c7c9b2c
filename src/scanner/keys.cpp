/*
 * Derives show and season keys from a title and year, and wraps them as GUIDs. Everything rests on
 * showKeyDigits, so a change to its text or digit count changes the keys and GUIDs of shows and
 * seasons alike.
 */
#include "scanner/keys.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include "scanner/sort_title.h"

namespace orvo::scanner {

std::string showKeyDigits(std::string_view sortTitle, std::optional<int> year) {
  // "alien" with 1979 hashes "alien|1979", without a year "alien|-", so a missing year differs
  // from any number.
  std::string text = std::string(sortTitle) + "|" + (year ? std::to_string(*year) : std::string("-"));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Eight bytes give 16 digits, high half first: 0xA7 adds "a", then "7".
  for (int i = 0; i < 8; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string localGUID(std::string_view serverID, int64_t libraryID, std::string_view key) {
  return fmt::format("local://{}/{}/{}", serverID, libraryID, key);
}

std::string showKeyOf(std::string_view digits) { return "show/" + std::string(digits); }

std::string seasonKeyOf(std::string_view digits, int season) { return fmt::format("season/{}/{}", digits, season); }

std::string ShowKey(std::string_view showTitle, std::optional<int> year) {
  // showKeyDigits hashes its text as given, so the title goes through SortTitle first, here and in
  // SeasonKey alike.
  return showKeyOf(showKeyDigits(SortTitle(showTitle), year));
}

std::string SeasonKey(std::string_view showTitle, std::optional<int> year, int season) {
  return seasonKeyOf(showKeyDigits(SortTitle(showTitle), year), season);
}

std::string ShowGUID(std::string_view serverID, int64_t libraryID, std::string_view showTitle,
                     std::optional<int> year) {
  return localGUID(serverID, libraryID, ShowKey(showTitle, year));
}

std::string SeasonGUID(std::string_view serverID, int64_t libraryID, std::string_view showTitle,
                       std::optional<int> year, int season) {
  return localGUID(serverID, libraryID, SeasonKey(showTitle, year, season));
}

}  // namespace orvo::scanner
