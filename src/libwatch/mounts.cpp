// The mounts of this process's mount table, so that a change of it touches only the locations
// at, under or above a mount that came or went.
#include <fstream>
#include <sstream>

#include "libwatch/watcher.h"

namespace orvo::libwatch {

namespace {

// The table writes a space, tab, newline and backslash in a path as a backslash and three octal
// digits.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      std::string_view digits = s.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        out += char((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::set<std::pair<std::string, std::string>> MountPoints() {
  std::set<std::pair<std::string, std::string>> out;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // id, parent id, major:minor, root, mount point, ...
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (fields >> id >> parent >> device >> root >> point) out.emplace(unescape(point), id + " " + device);
  }
  return out;
}

}  // namespace orvo::libwatch
