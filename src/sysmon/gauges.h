// Host and process load read from a proc file system: host CPU and memory from "stat" and
// "meminfo", the process's CPU times and resident set from "<pid>/stat" and "<pid>/statm".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace orvo::sysmon {

struct HostMemory {
  int64_t total = 0;      // bytes
  int64_t available = 0;  // bytes
};

class HostGauges {
 public:
  explicit HostGauges(std::string procRoot) : root_(std::move(procRoot)) {}
  // Busy share of all cores since the previous call, in percent; none on the first call or
  // when "stat" cannot be read.
  std::optional<double> CPUPercent();
  std::optional<HostMemory> Memory() const;

 private:
  std::string root_;
  std::optional<std::pair<uint64_t, uint64_t>> last_;  // total and idle jiffies
};

class ProcessGauges {
 public:
  // The process's folder under procRoot; an error when it is not there.
  static base::Result<ProcessGauges> Open(const std::string& procRoot, int pid);
  // User plus system CPU time since the previous call over the wall time elapsed (nowMs is the
  // caller's clock), in percent of one core; none on the first call or when unreadable.
  std::optional<double> CPUPercent(int64_t nowMs);
  // Resident set size in bytes.
  std::optional<int64_t> ResidentBytes() const;

 private:
  explicit ProcessGauges(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
  std::optional<std::pair<double, int64_t>> last_;  // CPU seconds and when they were read
};

}  // namespace orvo::sysmon
