// The build stamp (version, commit, build date) fixed when the program is built.
#pragma once

#include <string>
#include <string_view>

namespace orvo::cmd {

struct BuildStamp {
  std::string_view version;    // "0.1.0"
  std::string_view commit;     // short revision id; empty when the build does not stamp it
  std::string_view buildDate;  // UTC RFC 3339; may be empty
};

// This program's stamp.
const BuildStamp& Stamp();

// The version command's line (without line feed): "orvo-server 0.1.0", then " (commit)" or
// " (commit, date)" when the build stamps a commit.
std::string VersionLine(const BuildStamp& stamp);

}  // namespace orvo::cmd
