/*
 * Delivers each event to its subscribers' queues on the publisher's thread. The bus owns the
 * shared State and each subscription refers to it weakly, so a subscription may outlive the bus.
 * One mutex covers both the list and delivery, so filters and notify callbacks run under it and
 * would deadlock by calling back into the bus.
 */
#include "events/bus.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/text.h"

namespace orvo::events {

namespace {

// Both pointers are borrowed from the Subscription, which must leave the list before it releases
// them.
struct Subscriber {
  Queue* queue;
  Filter filter;
  Signal* overflow;  // null: no signal wanted
};

}  // namespace

bool Filter::MayTake(std::string_view type) const {
  return types_.empty() || std::find(types_.begin(), types_.end(), type) != types_.end();
}

struct Subscription::State {
  std::mutex mu;
  // Subscribers in registration order; a vector keeps publishing a tight loop.
  std::vector<Subscriber> subs;
};

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // Must come first: the list still points at the old queue, which the assignments below may
    // free.
    Cancel();
    bus_ = std::move(other.bus_);
    queue_ = std::move(other.queue_);
    overflow_ = std::move(other.overflow_);
  }
  return *this;
}

void Subscription::Cancel() {
  auto state = bus_.lock();
  bus_.reset();
  if (!state) return;
  // Waits for a publish in progress, so no delivery is under way once Cancel returns.
  std::lock_guard lock(state->mu);
  // The queue's address identifies the entry, since it stays the same when the Subscription object
  // is moved.
  std::erase_if(state->subs, [&](const Subscriber& s) { return s.queue == queue_.get(); });
}

Bus::Bus() : state_(std::make_shared<Subscription::State>()) {}

Bus::~Bus() = default;

void Bus::Publish(std::string_view type, Data data) { PublishAt(type, 0, std::move(data)); }

void Bus::PublishAt(std::string_view type, int64_t unixMs, Data data) {
  auto ev = std::make_shared<Event>();
  ev->type = std::string(type);
  ev->at = base::FormatRFC3339Millis(unixMs == 0 ? base::NowMs() : unixMs);
  ev->data = std::move(data);
  EventPtr shared = std::move(ev);

  std::lock_guard lock(state_->mu);
  for (const Subscriber& s : state_->subs) {
    if (!s.filter.Takes(*shared)) continue;
    // A full queue loses the event for this subscriber alone; the loop goes on to the others.
    if (!s.queue->Offer(shared) && s.overflow) s.overflow->Fire();
  }
}

bool Bus::Wants(std::string_view type) const {
  std::lock_guard lock(state_->mu);
  return std::any_of(state_->subs.begin(), state_->subs.end(),
                     [&](const Subscriber& s) { return s.filter.MayTake(type); });
}

Subscription Bus::subscribe(std::size_t capacity, Filter filter, bool withOverflow, Notify notify) {
  Subscription sub;
  // The queue gets a copy of notify because the signal below may still need it.
  sub.queue_ = std::make_shared<Queue>(capacity, notify);
  if (withOverflow) sub.overflow_ = std::make_shared<Signal>(std::move(notify));
  sub.bus_ = state_;
  // Registration comes last, since a publisher can use both pointers as soon as the lock is
  // released.
  std::lock_guard lock(state_->mu);
  state_->subs.push_back(Subscriber{sub.queue_.get(), std::move(filter), sub.overflow_.get()});
  return sub;
}

Subscription Bus::SubscribeFuncOverflow(std::size_t capacity, Filter filter, Notify notify) {
  return subscribe(capacity, std::move(filter), true, std::move(notify));
}

Subscription Bus::SubscribeFuncN(std::size_t capacity, Filter filter, Notify notify) {
  return subscribe(capacity, std::move(filter), false, std::move(notify));
}

Subscription Bus::SubscribeFunc(Filter filter, Notify notify) {
  return subscribe(DefaultCapacity, std::move(filter), false, std::move(notify));
}

Subscription Bus::Subscribe(Notify notify) { return subscribe(DefaultCapacity, {}, false, std::move(notify)); }

}  // namespace orvo::events
