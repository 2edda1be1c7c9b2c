// Standard error as the log's console. Lines wait in a bounded buffer that a thread of its own
// writes out, waiting for the console to take them, so a console nobody reads (a full pipe, a
// paused terminal) never holds a logging thread: lines that do not fit are dropped and counted,
// and the count is written once the console takes lines again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/log.h"
#include "logbuf/line_sink.h"
#include "logbuf/line_writer.h"

namespace orvo::logbuf {

// Console lines of a few seconds at the busiest.
inline constexpr std::size_t ConsoleBufferBytes = 1 << 20;

class Console final : public LineSink {
 public:
  // Writes to fd (left open); opts shape the lines of the console's text handler and its notes.
  Console(int fd, base::TextHandlerOptions opts, std::size_t bufferBytes = ConsoleBufferBytes);
  ~Console() override;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  const base::TextHandlerOptions& Options() const { return opts_; }
  // Queues one complete line; never waits on the console.
  void Put(std::string_view line) { writer_->Put(this, line); }
  // Waits up to limit for the queued lines to go out, then stops waiting on the console: from
  // then on lines are written only as far as it takes them at once.
  void Close(std::chrono::milliseconds limit);

  void WriteLines(std::span<const std::string_view> lines) override;
  // A WARN line saying that count lines were dropped while the console did not keep up.
  void WriteDropped(uint64_t count) override;

 private:
  // Waits until the console takes bytes; false once it is closed and the console does not.
  bool writable();
  bool writeAll(std::string_view data);

  const int fd_;
  const base::TextHandlerOptions opts_;
  int closedFd_ = -1;  // an eventfd, readable once Close was called
  std::unique_ptr<LineWriter> writer_;
};

// The text handler (with the console's options) whose lines go through console.
std::shared_ptr<base::LogHandler> NewConsoleHandler(std::shared_ptr<Console> console);

}  // namespace orvo::logbuf
