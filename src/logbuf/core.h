// The logging core: the component log files, the ring of the newest 2000 entries that the
// owner's log view reads, and "log" events on the bus for every ring entry.
#pragma once

#include <atomic>
#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/shared_slot.h"
#include "logbuf/line_writer.h"
#include "logbuf/rotating_file.h"

namespace orvo::events {
class Bus;
}

namespace orvo::logbuf {

inline constexpr std::size_t RingSize = 2000;

// One ring entry; also the data of a "log" event.
struct Entry {
  uint64_t seq = 0;   // 1 for the first entry of the process
  int64_t at = 0;     // Unix milliseconds
  std::string level;  // lower-case word, never "verbose"
  std::string msg;
  std::map<std::string, std::string> attrs;  // flattened; left out of the JSON when empty
};

// {"seq","at","level","msg","attrs"?}
boost::json::value EntryJSON(const Entry& e);

class Core {
 public:
  // Files for every component in logsDir (none when logsDir is empty), each opened at once so
  // it gets the banner; ring empty; both levels DEBUG. Lines reach the files through a writer
  // thread whose buffer holds fileBufferBytes.
  Core(const std::string& logsDir, Banner banner, std::size_t fileBufferBytes = FileBufferBytes);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Files take level and up; the ring the same but never below DEBUG.
  void SetLevel(int level);
  // From now on every ring entry is also published as a "log" event, whenever a subscriber of
  // the bus may take one (Bus::Wants); null detaches.
  void AttachBus(std::shared_ptr<events::Bus> bus);
  // The newest n entries, oldest first; all when n <= 0 or n is not below the count held.
  std::vector<Entry> Tail(int n) const;
  // Writes the buffered lines (waiting for the disk at most a few seconds), then closes every
  // file; a file written to later opens again.
  void Close();
  // Waits until every line logged before the call is in its file, at most limit.
  bool Flush(std::chrono::milliseconds limit = std::chrono::seconds(5));

  int FileLevel() const { return fileLevel_.load(std::memory_order_relaxed); }
  int ConsoleLevel() const { return consoleLevel_.load(std::memory_order_relaxed); }
  bool HasFiles() const { return !files_.empty(); }
  // The file of the component; the server file for an empty or unknown one. Null without files.
  RotatingFile* File(std::string_view component) const;
  RotatingFile* ServerFile() const { return server_; }
  // Queues a complete line for the file; never waits on the disk.
  void Write(RotatingFile* file, std::string_view line) { writer_->Put(file, line); }
  // Numbers the entry, keeps it in the ring and publishes it.
  void Add(Entry e);

 private:
  std::atomic<uint64_t> seq_{0};
  base::SharedSlot<events::Bus> bus_;
  std::vector<std::unique_ptr<RotatingFile>> files_;  // in Components order
  RotatingFile* server_ = nullptr;
  std::unique_ptr<LineWriter> writer_;  // after files_: it ends before them
  std::atomic<int> fileLevel_;
  std::atomic<int> consoleLevel_;
  // A ring entry with its texts packed into one buffer. The next entry in the slot is written
  // into the same buffer, so a full ring allocates nothing per entry and does not leave its
  // entries' pieces scattered over the heap that a load's requests used.
  struct Slot {
    uint64_t seq = 0;
    int64_t at = 0;
    std::string packed;  // level, msg, then each attribute's key and value, each length first
  };
  static void pack(const Entry& e, Slot& slot);
  static Entry unpack(const Slot& slot);

  mutable std::mutex mu_;
  std::vector<Slot> ring_;  // circular, up to RingSize slots
  std::size_t head_ = 0;    // oldest entry
  std::size_t count_ = 0;
};

}  // namespace orvo::logbuf
