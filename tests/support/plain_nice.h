// The analysis tools run through `nice -n 19`, which a busy machine starves for minutes. This
// nice, first on the search path, records each call and runs the tool at the caller's own
// priority, so a test waits on the tool's work and not on the machine's other load.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "temp_dir.h"

namespace orvo::testing {

class PlainNice {
 public:
  // Writes the program; with forThisProcess, it also stands first on this process's search path
  // until it goes (set it up before any thread starts).
  explicit PlainNice(bool forThisProcess = false) {
    std::ofstream(dir_.file("nice")) << "#!/bin/sh\n"
                                        "echo \"$*\" >> \"$(dirname \"$0\")/nice.calls\"\n"
                                        "[ \"$1\" = -n ] && shift 2\n"
                                        "exec \"$@\"\n";
    std::filesystem::permissions(dir_ / "nice", std::filesystem::perms::owner_all);
    if (!forThisProcess) return;
    const char* path = ::getenv("PATH");
    oldPath_ = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", searchPath(*oldPath_).c_str(), 1);
  }
  ~PlainNice() {
    if (oldPath_) ::setenv("PATH", oldPath_->c_str(), 1);
  }
  PlainNice(const PlainNice&) = delete;
  PlainNice& operator=(const PlainNice&) = delete;

  // A search path with this nice in front of rest.
  std::string searchPath(const std::string& rest) const { return dir_.path().string() + ":" + rest; }
  // Each call's arguments, one line per call.
  std::string calls() const {
    std::ifstream in(dir_.file("nice.calls"));
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  TempDir dir_;
  std::optional<std::string> oldPath_;
};

}  // namespace orvo::testing
