// The last run of a scheduled maintenance task.
#pragma once

#include <cstdint>
#include <string>

namespace orvo::store {

// NULL columns read as 0 or "".
struct TaskState {
  std::string Name;
  int64_t LastRunAt = 0;  // epoch ms; 0 = never run
  std::string LastStatus;
  std::string LastDetail;
  int64_t LastDurationMs = 0;
};

}  // namespace orvo::store
