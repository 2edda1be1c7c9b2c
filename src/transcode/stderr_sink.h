// The error output of one ffmpeg run: its last 16 KiB kept for failure messages and known-text
// checks, and, with verbose transcoder logs, its lines forwarded to the log through a token
// bucket (a burst of 100, then 20 a second) so that a chatty ffmpeg cannot flood it. The files
// ffmpeg reads through inherited descriptors are named by their paths in what it hands on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/tool_input.h"

namespace orvo::transcode {

class StderrSink {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // inputs: the run's inherited files; clock: the bucket's time source (the steady clock when
  // empty).
  StderrSink(base::Logger log, std::string session, bool verbose, std::vector<base::ToolInput> inputs = {},
             Clock clock = {});

  // Takes every byte; called by the process's error-output reader.
  void Write(std::string_view bytes);
  // Whether the kept output holds text.
  bool Contains(std::string_view text) const;
  // The last non-empty line of the kept output, at most its last 300 bytes.
  std::string LastLine() const;

  static constexpr std::size_t kRingBytes = 16384;
  static constexpr std::size_t kLineBytes = 4096;

 private:
  void forwardLocked(const std::string& line);

  base::Logger log_;
  const std::string session_;
  const bool verbose_;
  const std::vector<base::ToolInput> inputs_;
  const Clock clock_;
  mutable std::mutex mu_;
  std::string ring_;
  std::string partial_;
  double tokens_ = 100;
  std::chrono::steady_clock::time_point last_;
  int64_t dropped_ = 0;
};

}  // namespace orvo::transcode
