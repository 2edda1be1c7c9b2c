#include "api/peer_limit.h"

namespace orvo::api {

PeerLimit::Hold PeerLimit::Take(const std::string& peer, std::size_t cap) {
  {
    std::lock_guard lock(mu_);
    auto& n = held_[peer];
    if (n >= cap) {
      if (n == 0) held_.erase(peer);
      return nullptr;
    }
    ++n;
  }
  // The deleter runs when the last copy goes; the limiter outlives every hold it gave.
  return Hold(static_cast<void*>(this), [this, peer](void*) { give(peer); });
}

std::size_t PeerLimit::Held(const std::string& peer) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(peer);
  return it == held_.end() ? 0 : it->second;
}

void PeerLimit::give(const std::string& peer) {
  std::lock_guard lock(mu_);
  auto it = held_.find(peer);
  if (it == held_.end()) return;
  if (--it->second == 0) held_.erase(it);
}

}  // namespace orvo::api
