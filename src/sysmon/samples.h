// The samples the system monitor keeps and publishes, and their JSON forms.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>

namespace orvo::sysmon {

// Bytes served since the previous bandwidth sample (nominally one second).
struct BWSample {
  int64_t At = 0;  // Unix ms
  int64_t LanBps = 0;
  int64_t WanBps = 0;

  // {"at", "lanBps", "wanBps"}
  boost::json::object Wire() const;
};

// Host and process load; -1 marks a value that could not be read.
struct SysSample {
  int64_t At = 0;         // Unix ms
  double CPUProc = -1;    // percent of one core (above 100 when several are busy)
  double CPUHost = -1;    // percent of all cores together
  double MemProc = -1;    // resident set in percent of the host's memory
  double MemHost = -1;    // host memory in use, percent
  int64_t MemTotal = -1;  // host memory, bytes

  // {"at", "cpuProc", "cpuHost", "memProc", "memHost", "memTotalBytes"}; unread values are null.
  boost::json::object Wire() const;
};

}  // namespace orvo::sysmon
