/*
 * Counts charged head bytes in one lock-free total, moving it by the difference between a
 * connection's held charge and its new cost.
 */
#include "listener/head_budget.h"

namespace orvo::listener {

namespace {
// Returning memory costs a walk of the heap: worth it only after this much came free.
constexpr std::size_t trimAfterBytes = 8 * 1024 * 1024;
}  // namespace

bool HeadBudget::Charge(std::size_t& held, std::size_t bufferBytes) {
  // A 20 KiB buffer costs 4 KiB; one of up to 16 KiB costs 0.
  std::size_t want = bufferBytes > freeBytesPerConn ? bufferBytes - freeBytesPerConn : 0;
  if (want <= held) {
    std::size_t back = held - want;
    used_.fetch_sub(back, std::memory_order_relaxed);
    releasedSinceTrim_.fetch_add(back, std::memory_order_relaxed);
    held = want;
    return true;
  }
  std::size_t more = want - held;
  std::size_t now = used_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads now, so each retry tests the limit afresh.
    if (now + more > limit_) return false;
  } while (!used_.compare_exchange_weak(now, now + more, std::memory_order_relaxed));
  held = want;
  return true;
}

void HeadBudget::Release(std::size_t& held) { (void)Charge(held, 0); }

bool HeadBudget::TrimDue() {
  std::size_t released = releasedSinceTrim_.load(std::memory_order_relaxed);
  if (released < trimAfterBytes) return false;
  // Subtracted, not zeroed, so that bytes released since the load still count.
  releasedSinceTrim_.fetch_sub(released, std::memory_order_relaxed);
  return true;
}

}  // namespace orvo::listener
