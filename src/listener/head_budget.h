// The memory that unfinished request heads hold, counted for all connections together so that
// many half-sent heads cannot exhaust the process. Each connection reads its first
// freeBytesPerConn without charge; past that, growth is charged here and refused at the limit.
#pragma once

#include <atomic>
#include <cstddef>

namespace orvo::listener {

class HeadBudget {
 public:
  static constexpr std::size_t freeBytesPerConn = 16 * 1024;

  explicit HeadBudget(std::size_t limit) : limit_(limit) {}

  // Moves one connection's charge (held, updated) to what a buffer of bufferBytes costs; false,
  // with the charge unchanged, when that would pass the limit.
  bool Charge(std::size_t& held, std::size_t bufferBytes);
  // Gives a connection's whole charge back.
  void Release(std::size_t& held);
  // Whether so much was given back since the last true answer that the allocator should be
  // asked to return free memory to the system.
  bool TrimDue();
  std::size_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> releasedSinceTrim_{0};
};

}  // namespace orvo::listener
