/*
 * Turns the kernel's mount table into MountInfoLine records. ReadMountInfo loads the text and
 * hands it to ParseMountInfo, which splits each line at white space first and unescapes the fields
 * afterwards, so a decoded space cannot split a path.
 */
#include "hostinfo/mountinfo.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace orvo::hostinfo {

namespace {

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // "\040" becomes 0*64 + 4*8 + 0 = 32, a space. A backslash without three octal digits after it
    // is kept as it stands.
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

std::vector<MountInfoLine> ParseMountInfo(std::string_view table) {
  std::vector<MountInfoLine> out;
  std::istringstream in{std::string(table)};
  for (std::string line; std::getline(in, line);) {
    // id, parent id, major:minor, root, mount point, options, optional fields..., "-", type,
    // source, super options
    std::istringstream fields(line);
    MountInfoLine m;
    std::string parent, device, root, point, options, field;
    if (!(fields >> m.id >> parent >> device >> root >> point >> options)) continue;
    if (std::sscanf(device.c_str(), "%u:%u", &m.major, &m.minor) != 2) continue;
    // The number of optional fields varies, so they are skipped up to the "-". If it is absent,
    // the line is still kept, with type, source and options empty.
    while (fields >> field && field != "-") {
    }
    std::string type, source, superOptions;
    fields >> type >> source >> superOptions;
    m.root = unescape(root);
    m.point = unescape(point);
    m.type = unescape(type);
    m.source = unescape(source);
    m.superOptions = unescape(superOptions);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<MountInfoLine> ReadMountInfo() {
  std::ifstream in("/proc/self/mountinfo");
  std::ostringstream table;
  table << in.rdbuf();
  return ParseMountInfo(table.str());
}

}  // namespace orvo::hostinfo
