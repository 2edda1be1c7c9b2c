#include "api/build_turns.h"

#include <chrono>

namespace orvo::api {

namespace {

// How often a build waiting for its turn looks whether its client is still there.
constexpr auto ClientLook = std::chrono::milliseconds(100);

}  // namespace

std::expected<BuildTurns::Turn, BuildTurns::NoTurn> BuildTurns::Take(const listener::Request& r) {
  std::unique_lock lock(mu_);
  if (building_ >= atOnce_ && queued_ >= waiting_) return std::unexpected(NoTurn::Crowded);
  ++queued_;
  while (building_ >= atOnce_) {
    if (cv_.wait_for(lock, ClientLook, [&] { return building_ < atOnce_; })) break;
    if (r.ctx.Done() || r.ClientGone()) {
      --queued_;
      return std::unexpected(NoTurn::Gone);
    }
  }
  --queued_;
  ++building_;
  return Turn(this);
}

std::size_t BuildTurns::Waiting() {
  std::lock_guard lock(mu_);
  return queued_;
}

void BuildTurns::giveBack() {
  {
    std::lock_guard lock(mu_);
    --building_;
  }
  cv_.notify_one();
}

}  // namespace orvo::api
