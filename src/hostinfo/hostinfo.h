// Facts about the machine the server runs on, for the start-up banner and the API's about page
// and diagnostics. Gathered once per process; every field keeps its zero value when its source
// fails.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::hostinfo {

struct Facts {
  std::string os;              // built for: "linux"
  std::string arch;            // built for: "amd64", "arm64", ...
  std::string platform;        // distribution name and version, e.g. "Debian GNU/Linux 12"
  std::string kernel;          // kernel release
  bool container = false;      // see Detect
  std::string cpuModel;        // first CPU's model, white space folded
  int cpuCores = 0;            // logical CPUs this process may use
  uint64_t memTotalBytes = 0;  // physical memory
  std::string runtimeVersion;  // compiler and C++ library the program was built with
  int pid = 0;
  std::string executable;  // absolute path of the running program file
};

// An environment lookup: the variable's value, or nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> ProcessEnv(std::string_view name);

// The facts, gathered at the first call from "/" and the process environment; a copy after.
Facts Get();

// Whether the process runs in a container; decided at the first call, stored after.
bool InContainer();

// The container test against a file-system root: a ".dockerenv" or "run/.containerenv" marker,
// the variable "container" or ORVO_CONTAINER set and not empty, or a container runtime named in
// "proc/1/cgroup".
bool Detect(const std::string& root, const EnvLookup& env);

// Gathers the facts with the host files read below root (the host's own "/" in Get). The
// process facts (pid, cores, executable, build) always come from this process.
Facts Gather(const std::string& root, const EnvLookup& env);

}  // namespace orvo::hostinfo
