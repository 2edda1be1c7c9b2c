// What the client of one answer has taken of it, and the time that earns it at the floor rate:
// the place of a connection whose answer waits on its client rests on it (ClientWait). Internal
// to the listener.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace orvo::listener {

class AnswerMeter {
 public:
  // floorRate: bytes a second; the credit never reaches further than patience ahead of now.
  AnswerMeter(std::size_t floorRate, std::chrono::nanoseconds patience);

  // Bytes handed to the socket, of this answer or any before it on the connection.
  void Sent(int64_t n) { sent_.fetch_add(n, std::memory_order_relaxed); }
  // The server waits on the client from now: the answer's clock runs, from the first such wait
  // on, less the spans in which the server was at work itself.
  void Resume(int64_t nowNs);
  // The server is at work itself from now.
  void Pause(int64_t nowNs);
  // A look at what the client has taken: what was sent less unsentBytes, those the socket still
  // holds. Whether it took more since the last look (the first look of an answer only marks where
  // it starts).
  bool Sample(int64_t unsentBytes);
  // Until when what the client has taken of the answer pays for its time at the floor rate, at
  // most the patience past now: a client that took much fast and then stops gives way as soon as
  // one that never took anything.
  int64_t PaidUntil(int64_t nowNs) const;
  // The answer is over: the next starts with no clock and no credit.
  void Reset();

 private:
  const int64_t floorRate_;
  const int64_t patienceNs_;
  std::atomic<int64_t> sent_{0};
  mutable std::mutex mu_;
  int64_t since_ = 0;     // the answer's start, moved on by the spans at work; 0 before its first wait
  int64_t pausedAt_ = 0;  // at work since then; 0 while the server waits on the client
  std::optional<int64_t> takenAtStart_;
  int64_t takenLast_ = 0;
};

}  // namespace orvo::listener
