// Writes log lines to their sinks (the log files, the console) on a thread of its own, so that a
// logging call never waits on a disk or a reader. Lines wait in a bounded buffer and reach each
// sink in the order they were put. When a sink falls so far behind that the buffer is full,
// further lines are dropped and counted until the writer has caught up; then each sink that lost
// lines is told how many.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "logbuf/line_sink.h"

namespace orvo::logbuf {

// The room of the buffer: lines of a few seconds at the busiest, so a disk that pauses briefly
// loses nothing.
inline constexpr std::size_t FileBufferBytes = 4 << 20;

class LineWriter {
 public:
  explicit LineWriter(std::size_t bufferBytes = FileBufferBytes);
  // Writes what is buffered, then ends the thread.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues one complete line for sink (which must outlive the writer); never waits on it.
  void Put(LineSink* sink, std::string_view line);
  // Waits until every line put before the call has been written, at most limit; false when the
  // sinks did not take them in time.
  bool Flush(std::chrono::milliseconds limit);

 private:
  struct Piece {
    LineSink* sink;
    std::size_t offset;
    std::size_t size;
  };
  struct Batch {
    std::string bytes;
    std::vector<Piece> pieces;
    std::vector<std::pair<LineSink*, uint64_t>> dropped;  // after the batch's lines
    bool empty() const { return pieces.empty() && dropped.empty(); }
  };

  void run();
  void write(Batch& b);
  void countDrop(LineSink* sink);

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable written_;
  Batch pending_;
  bool full_ = false;  // lines are dropped until the writer takes the buffer
  bool idle_ = false;  // the writer waits for a line and must be woken
  bool stopping_ = false;
  int flushers_ = 0;      // Flush calls waiting: the writer does not pace
  uint64_t putSeq_ = 0;   // lines and drop notes queued so far
  uint64_t doneSeq_ = 0;  // of those, written
  std::thread thread_;
};

}  // namespace orvo::logbuf
