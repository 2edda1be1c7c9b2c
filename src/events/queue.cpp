#include "events/queue.h"

#include <algorithm>

namespace orvo::events {

namespace {

// Doubles a full ring, up to size limit, with the oldest event moved to the front: a queue
// holds room for as many events as it has held at once, not for its whole capacity from the
// start (the activity log's queue alone would take 256 KB of an idle server).
void Grow(std::vector<EventPtr>& ring, std::size_t& head, std::size_t limit) {
  std::rotate(ring.begin(), ring.begin() + std::ptrdiff_t(head), ring.end());
  head = 0;
  ring.resize(std::min(ring.size() * 2, limit));
}

}  // namespace

Queue::Queue(std::size_t capacity, Notify notify) : capacity_(capacity), notify_(std::move(notify)), ring_(1) {}

bool Queue::Offer(EventPtr ev) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    // Without a buffer there is room only for a consumer that is already waiting.
    bool room = capacity_ > 0 ? count_ < capacity_ : count_ < std::min<std::size_t>(waiting_, 1);
    if (!room) return false;
    if (count_ == ring_.size()) Grow(ring_, head_, capacity_);
    ring_[(head_ + count_) % ring_.size()] = std::move(ev);
    // A consumer waits only on an empty queue, so only the first event wakes it; later ones
    // are taken in the same run without a wake-up each.
    wake = count_++ == 0 && waiting_ > 0;
  }
  if (wake) cv_.notify_one();
  if (notify_) notify_();
  return true;
}

EventPtr Queue::takeLocked() {
  if (count_ == 0) return nullptr;
  EventPtr ev = std::move(ring_[head_]);
  head_ = (head_ + 1) % ring_.size();
  --count_;
  return ev;
}

EventPtr Queue::TryPop() {
  std::lock_guard lock(mu_);
  return takeLocked();
}

EventPtr Queue::Pop(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  ++waiting_;
  ctx.Wait(lock, cv_, [&] { return count_ > 0; });
  --waiting_;
  return takeLocked();
}

std::size_t Queue::size() const {
  std::lock_guard lock(mu_);
  return count_;
}

bool Signal::Fired() const { return fired_.load(std::memory_order_acquire); }

bool Signal::Wait(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  return ctx.Wait(lock, cv_, [&] { return fired_.load(std::memory_order_relaxed); });
}

bool Signal::Fire() {
  if (fired_.load(std::memory_order_acquire)) return false;  // lost events after the first cost no lock
  {
    std::lock_guard lock(mu_);
    if (fired_.exchange(true)) return false;
  }
  cv_.notify_all();
  if (notify_) notify_();
  return true;
}

}  // namespace orvo::events
