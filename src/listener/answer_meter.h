// What the client of one answer has taken of it, and the time that earns it at the floor rate:
// the place of a connection whose answer waits on its client rests on it (ClientWait). Internal
// to the listener.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace orvo::listener {

class AnswerMeter {
 public:
  // floorRate: bytes a second; the credit reaches no further than patience ahead of now, and the
  // last step's own wait (see PaidUntil).
  AnswerMeter(std::size_t floorRate, std::chrono::nanoseconds patience);

  // Bytes handed to the socket, of this answer or any before it on the connection.
  void Sent(int64_t n) { sent_.fetch_add(n, std::memory_order_relaxed); }
  // The server waits on the client from now: the answer's clock runs, from the first such wait
  // on, less the spans in which the server was at work itself.
  void Resume(int64_t nowNs);
  // The server is at work itself from now.
  void Pause(int64_t nowNs);
  // A look, now, at what the client has taken of the answer: what was sent since the last Reset
  // less unsentBytes, those the socket still holds (of this answer or of one before it). Whether
  // it took more since the last look.
  bool Sample(int64_t unsentBytes, int64_t nowNs);
  // Until when what the client has taken of the answer pays for its time at the floor rate, at
  // most the patience past now, so that a client that took much fast and then stops gives way
  // about as soon as one that never took anything. Over TCP what the client took shows in steps,
  // each when its full receive buffer has room for another window: the last step also carries
  // the wait before it (a patience at least), as far as its bytes pay for that at the floor rate,
  // so that a client reading at the floor rate keeps its place between steps.
  int64_t PaidUntil(int64_t nowNs) const;
  // The answer is over: the next starts with no clock and no credit, and what was sent so far is
  // none of its own.
  void Reset();

 private:
  const int64_t floorRate_;
  const int64_t patienceNs_;
  std::atomic<int64_t> sent_{0};
  mutable std::mutex mu_;
  int64_t since_ = 0;       // the answer's start, moved on by the spans at work; 0 before its first wait
  int64_t pausedAt_ = 0;    // at work since then; 0 while the server waits on the client
  int64_t sentBefore_ = 0;  // bytes of the answers before this one
  int64_t taken_ = 0;       // of this answer, at the last look
  int64_t takenClock_ = 0;  // the answer's clock when a look last saw it take more
  int64_t stepWaitNs_ = 0;  // what the last step carries past the patience
};

}  // namespace orvo::listener
