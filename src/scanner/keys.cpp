#include "scanner/keys.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include "scanner/sort_title.h"

namespace orvo::scanner {
namespace {

// The 16 hex digits shared by a show's key and its seasons' keys.
std::string ShowDigits(std::string_view showTitle, std::optional<int> year) {
  std::string text = SortTitle(showTitle) + "|" + (year ? std::to_string(*year) : std::string("-"));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace

std::string ShowKey(std::string_view showTitle, std::optional<int> year) {
  return "show/" + ShowDigits(showTitle, year);
}

std::string SeasonKey(std::string_view showTitle, std::optional<int> year, int season) {
  return fmt::format("season/{}/{}", ShowDigits(showTitle, year), season);
}

std::string ShowGUID(std::string_view serverID, int64_t libraryID, std::string_view showTitle, std::optional<int> year) {
  return fmt::format("local://{}/{}/{}", serverID, libraryID, ShowKey(showTitle, year));
}

std::string SeasonGUID(std::string_view serverID, int64_t libraryID, std::string_view showTitle,
                       std::optional<int> year, int season) {
  return fmt::format("local://{}/{}/{}", serverID, libraryID, SeasonKey(showTitle, year, season));
}

}  // namespace orvo::scanner
