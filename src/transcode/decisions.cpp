// The stored playback decisions: each kept for one session start by its user within 15 minutes.
#include "base/random.h"
#include "transcode/manager.h"

namespace orvo::transcode {

namespace {

constexpr auto kDecisionLife = std::chrono::seconds(900);

}  // namespace

base::Result<std::string> Manager::PutDecision(StoredDecision d) {
  // Made before the lock is taken; on failure nothing is stored.
  auto id = base::NewUUID();
  if (!id) return std::unexpected(id.error());
  d.ID = *id;
  d.CreatedAt = Now();
  std::lock_guard lock(mu_);
  decisions_[*id] = std::move(d);
  return *id;
}

std::optional<StoredDecision> Manager::TakeDecision(std::string_view id, std::string_view userID) {
  TimePoint now = Now();
  std::lock_guard lock(mu_);
  auto it = decisions_.find(id);
  // An unknown ID, another user's decision and an expired one get the same answer. The entry
  // stays, so a wrong user's try does not use it up.
  if (it == decisions_.end() || it->second.UserID != userID || now - it->second.CreatedAt > kDecisionLife)
    return std::nullopt;
  StoredDecision d = std::move(it->second);
  // Erased under the lock that found it, so two concurrent takes cannot both get the decision.
  decisions_.erase(it);
  return d;
}

void Manager::ExpireDecisions() {
  TimePoint now = Now();
  std::lock_guard lock(mu_);
  // The same strict test as in TakeDecision: an age of exactly 900 s still counts.
  std::erase_if(decisions_, [&](const auto& kv) { return now - kv.second.CreatedAt > kDecisionLife; });
}

}  // namespace orvo::transcode
