#include "listener/client_wait.h"

namespace orvo::listener {

std::optional<GiveWayRank> ClientWait::Rank(int64_t nowNs, std::chrono::nanoseconds patience, bool idleCounts) const {
  int64_t p = patience.count();
  int64_t lastMoved = moved.load(std::memory_order_relaxed);
  if (lastMoved != 0) {
    int64_t paidUntil = owed.load(std::memory_order_relaxed);
    bool behind = paidUntil == 0 || nowNs - paidUntil >= p;
    if (behind && nowNs - lastMoved >= p) return GiveWayRank{GiveWayRank::TakesNothing, lastMoved};
    if (paidUntil != 0 && behind) return GiveWayRank{GiveWayRank::BehindFloor, paidUntil};
    if (paidUntil != 0 && nowNs > paidUntil && !answering.load(std::memory_order_relaxed))
      return GiveWayRank{GiveWayRank::BodyLagging, paidUntil};
    return std::nullopt;
  }
  int64_t idleSince = idle.load(std::memory_order_relaxed);
  if (idleCounts && idleSince != 0) return GiveWayRank{GiveWayRank::Idle, idleSince};
  return std::nullopt;
}

}  // namespace orvo::listener
