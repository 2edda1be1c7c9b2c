#include "listener/held_conns.h"

#include <sys/socket.h>

#include <algorithm>

namespace orvo::listener {

HeldConns::HeldConns(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

void HeldConns::SetLimit(std::size_t limit) {
  std::lock_guard lock(mu_);
  limit_ = std::max<std::size_t>(limit, 1);
}

bool HeldConns::WaitForRoom() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopped_ || held_ < limit_; });
  return !stopped_;
}

HeldConns::PlaceRef HeldConns::Take(int fd, std::string host) {
  auto p = std::make_shared<Place>(*this, fd, std::move(host));
  std::optional<PlaceRef> gone;  // closed once the lock is let go
  std::lock_guard lock(mu_);
  ++held_;
  auto& h = hosts_[p->host_];
  if (!h.live.empty()) busiest_.erase({h.live.size(), p->host_});
  p->inHost_ = h.live.insert(h.live.end(), p.get());
  p->live_ = true;
  busiest_.emplace(h.live.size(), p->host_);
  if (held_ >= limit_) makeRoom(gone);
  return p;
}

void HeldConns::Queue(const PlaceRef& p, Conn c) {
  {
    std::lock_guard lock(mu_);
    // Gave way while it was routed, or too late for the hand-over: c closes with this.
    if (stopped_ || !p->live_) return;
    p->conn_.emplace(std::move(c));
    p->queued_ = true;
    p->inQueue_ = queue_.insert(queue_.end(), p);
  }
  cv_.notify_all();
}

std::optional<Conn> HeldConns::Next() {
  PlaceRef p;  // its place goes back once the lock is let go
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
  if (stopped_) return std::nullopt;
  p = std::move(queue_.front());
  queue_.pop_front();
  p->queued_ = false;
  std::optional<Conn> c = std::move(p->conn_);
  lock.unlock();
  return c;
}

void HeldConns::Stop() {
  std::list<PlaceRef> dropped;  // closed once the lock is let go
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& p : queue_) p->queued_ = false;
    dropped.swap(queue_);
  }
  cv_.notify_all();
}

std::size_t HeldConns::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void HeldConns::leaveHost(Place& p) {
  if (!std::exchange(p.live_, false)) return;
  auto it = hosts_.find(p.host_);
  auto& live = it->second.live;
  busiest_.erase({live.size(), p.host_});
  live.erase(p.inHost_);
  if (live.empty()) {
    hosts_.erase(it);
  } else {
    busiest_.emplace(live.size(), p.host_);
  }
}

void HeldConns::makeRoom(std::optional<PlaceRef>& gone) {
  if (busiest_.empty()) return;
  Place& p = *hosts_.at(busiest_.rbegin()->second).live.front();
  leaveHost(p);
  if (p.queued_) {
    p.queued_ = false;
    gone = std::move(*p.inQueue_);
    queue_.erase(p.inQueue_);
    return;
  }
  // Its router owns the socket: shut down, it reads as closed by its client and is dropped there.
  ::shutdown(p.fd_, SHUT_RDWR);
}

void HeldConns::giveBack(Place& p) {
  {
    std::lock_guard lock(mu_);
    leaveHost(p);
    --held_;
  }
  cv_.notify_all();
}

}  // namespace orvo::listener
