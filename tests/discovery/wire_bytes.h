// Helpers for writing DNS messages byte by byte in tests.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace orvo::discovery::testing {

inline std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += char(v);
  return s;
}
// One length-prefixed label.
inline std::string Label(std::string_view l) { return char(l.size()) + std::string(l); }

}  // namespace orvo::discovery::testing
