/*
 * Keeps, under one mutex, the stage a connection is in and the times that show how far its client
 * lags, and turns them into a rank on request. A stage change leaves the fields of other stages as
 * they were, so Rank goes by the stage first.
 */
#include "listener/client_wait.h"

namespace orvo::listener {

void ClientWait::IdleSince(int64_t nowNs) {
  std::lock_guard lock(mu_);
  stage_ = Stage::Idle;
  since_ = nowNs;
}

void ClientWait::RequestBegun(int64_t nowNs) {
  std::lock_guard lock(mu_);
  stage_ = Stage::Request;
  moved_ = paidUntil_ = nowNs;
  owedWhole_ = true;
}

void ClientWait::RequestMoved(int64_t nowNs, std::optional<int64_t> paidUntilNs) {
  std::lock_guard lock(mu_);
  stage_ = Stage::Request;
  moved_ = nowNs;
  // Without a paid time the bytes only refresh moved_: a head that trickles in still falls behind,
  // counted from its first byte.
  if (!paidUntilNs) return;
  paidUntil_ = *paidUntilNs;
  owedWhole_ = false;
}

void ClientWait::AtWork() {
  std::lock_guard lock(mu_);
  stage_ = Stage::AtWork;
}

void ClientWait::AwaitAnswer(int64_t nowNs, int64_t paidUntilNs) {
  std::lock_guard lock(mu_);
  stage_ = Stage::Answer;
  moved_ = nowNs;
  paidUntil_ = paidUntilNs;
}

void ClientWait::AnswerTaken(int64_t nowNs, int64_t paidUntilNs) {
  std::lock_guard lock(mu_);
  if (stage_ != Stage::Answer) return;  // at work again: it must not look waited on
  moved_ = nowNs;
  paidUntil_ = paidUntilNs;
}

bool ClientWait::IsIdle() const {
  std::lock_guard lock(mu_);
  return stage_ == Stage::Idle;
}

std::optional<GiveWayRank> ClientWait::Rank(int64_t nowNs, std::chrono::nanoseconds patience, bool idleCounts) const {
  std::lock_guard lock(mu_);
  switch (stage_) {
    case Stage::AtWork: return std::nullopt;
    case Stage::Idle:
      if (!idleCounts) return std::nullopt;
      return GiveWayRank{GiveWayRank::Idle, since_};
    case Stage::Request:
    case Stage::Answer: break;
  }
  // With a patience of 3 s, paidUntil_ at 10 s and now at 13 s, the client is behind: moved_ at 10
  // s ranks it TakesNothing, moved_ at 12 s BehindFloor.
  const bool behind = nowNs - paidUntil_ >= patience.count();
  if (behind && nowNs - moved_ >= patience.count()) return GiveWayRank{GiveWayRank::TakesNothing, moved_};
  if (behind) return GiveWayRank{GiveWayRank::BehindFloor, paidUntil_};
  // A head keeps its place for the patience, and an answer's clock starts before its client is
  // seen to take anything: only a body lags.
  if (stage_ == Stage::Request && !owedWhole_ && nowNs > paidUntil_)
    return GiveWayRank{GiveWayRank::BodyLagging, paidUntil_};
  return std::nullopt;
}

}  // namespace orvo::listener
