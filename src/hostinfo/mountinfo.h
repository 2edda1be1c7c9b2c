// The lines of /proc/self/mountinfo.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvo::hostinfo {

// One mount: its id, the device numbers it shows, its root inside its file system, its mount
// point, and after the separator its type, source and the file system's own options.
struct MountInfoLine {
  std::string id;
  unsigned major = 0, minor = 0;
  std::string root, point, type, source, superOptions;
};

// The table's lines in its order; lines that do not parse are left out. A space, tab, newline
// and backslash in a field are written as a backslash and three octal digits, undone here.
std::vector<MountInfoLine> ParseMountInfo(std::string_view table);

// This process's mount table; empty when it cannot be read.
std::vector<MountInfoLine> ReadMountInfo();

}  // namespace orvo::hostinfo
