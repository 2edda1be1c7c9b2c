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

bool AnswerMeter::Sample(int64_t unsentBytes) {
  const int64_t taken = sent_.load(std::memory_order_relaxed) - unsentBytes;
  std::lock_guard lock(mu_);
  if (!takenAtStart_) {
    takenAtStart_ = takenLast_ = taken;
    return false;
  }
  if (taken <= takenLast_) return false;
  takenLast_ = taken;
  return true;
}

int64_t AnswerMeter::PaidUntil(int64_t nowNs) const {
  std::lock_guard lock(mu_);
  const int64_t taken = takenAtStart_ ? std::max<int64_t>(0, takenLast_ - *takenAtStart_) : 0;
  const int64_t earned = taken / floorRate_ * 1'000'000'000 + taken % floorRate_ * 1'000'000'000 / floorRate_;
  return std::min(since_ + earned, nowNs + patienceNs_);
}

void AnswerMeter::Reset() {
  std::lock_guard lock(mu_);
  since_ = pausedAt_ = 0;
  takenAtStart_.reset();
  takenLast_ = 0;
}

}  // namespace orvo::listener
