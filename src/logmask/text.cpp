/*
 * Lower-cases and splits text byte by byte, independent of the locale.
 */
#include "logmask/text.h"

namespace orvo::logmask {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// The pieces are views into s, so its characters must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t pos; (pos = s.find(sep, start)) != std::string_view::npos; start = pos + 1) {
    pieces.push_back(s.substr(start, pos - start));
  }
  // Also runs for an empty s or a trailing separator: "a&" gives "a" and "", so joining the pieces
  // restores s.
  pieces.push_back(s.substr(start));
  return pieces;
}

}  // namespace orvo::logmask
