// The test process's own memory as /proc/self/status tells it, for tests of what is given back.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace orvo::testing {

// A field given in kB ("VmRSS", "RssAnon"), in MiB; -1 when it is not there.
inline int64_t StatusMiB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stoll(line.substr(field.size() + 1)) / 1024;
  return -1;
}

}  // namespace orvo::testing
