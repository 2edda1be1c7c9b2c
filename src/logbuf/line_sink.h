// Where the log's line writer delivers lines: a log file or the console.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace orvo::logbuf {

// Called on the line writer's thread only.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // Appends complete lines in order.
  virtual void WriteLines(std::span<const std::string_view> lines) = 0;
  // Reports, after the lines written before, that count lines for this sink were dropped.
  virtual void WriteDropped(uint64_t count) = 0;
};

}  // namespace orvo::logbuf
