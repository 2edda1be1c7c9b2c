#include "listener/answer_meter.h"

#include <algorithm>

namespace orvo::listener {

AnswerMeter::AnswerMeter(std::size_t floorRate, std::chrono::nanoseconds patience)
    : floorRate_(int64_t(std::max<std::size_t>(floorRate, 1))), patienceNs_(patience.count()) {}

void AnswerMeter::Resume(int64_t nowNs) {
  std::lock_guard lock(mu_);
  if (since_ == 0) {
    since_ = nowNs;
  } else if (pausedAt_ != 0) {
    since_ += nowNs - pausedAt_;
  }
  pausedAt_ = 0;
}

void AnswerMeter::Pause(int64_t nowNs) {
  std::lock_guard lock(mu_);
  pausedAt_ = nowNs;
}

namespace {

// What bytes pay for at rate bytes a second, in nanoseconds.
int64_t PaysFor(int64_t bytes, int64_t rate) {
  return bytes / rate * 1'000'000'000 + bytes % rate * 1'000'000'000 / rate;
}

}  // namespace

bool AnswerMeter::Sample(int64_t unsentBytes, int64_t nowNs) {
  std::lock_guard lock(mu_);
  // Counted from the answer's first byte, not from the first look: what the client took before
  // it (a receive buffer filled at once) is as much its own, and it may take nothing visible
  // again until it has read a window's worth out of that buffer.
  const int64_t taken = sent_.load(std::memory_order_relaxed) - sentBefore_ - unsentBytes;
  if (taken <= taken_) return false;
  // The wait before this step on the answer's clock (the server's own work is no wait), and at
  // least a patience: the first step is a receive buffer filled at once, which a client reading
  // at the floor rate empties far enough for the next only after a while.
  const int64_t clock = nowNs - since_;
  stepWaitNs_ = std::min(PaysFor(taken - taken_, floorRate_), std::max(clock - takenClock_, patienceNs_));
  taken_ = taken;
  takenClock_ = clock;
  return true;
}

int64_t AnswerMeter::PaidUntil(int64_t nowNs) const {
  std::lock_guard lock(mu_);
  return std::min(since_ + PaysFor(taken_, floorRate_), nowNs + patienceNs_ + stepWaitNs_);
}

void AnswerMeter::Reset() {
  std::lock_guard lock(mu_);
  since_ = pausedAt_ = 0;
  sentBefore_ = sent_.load(std::memory_order_relaxed);
  taken_ = takenClock_ = stepWaitNs_ = 0;
}

}  // namespace orvo::listener
