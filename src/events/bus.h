// The in-process publish/subscribe bus. Publishing never waits: each subscriber has its own
// bounded queue and loses events when it is full (its overflow signal fires once).
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/event.h"
#include "events/queue.h"

namespace orvo::events {

// Decides on the publisher's thread, under the bus lock, whether a subscriber takes an event:
// it must be quick and must not publish, subscribe, cancel or log.
using Predicate = std::function<bool(const Event&)>;

// Which events a subscriber takes: those of the listed types (of any type when the list is
// empty) that pred accepts (all of them when pred is empty). The bus reads the list without
// running pred, so a publisher can learn that nobody takes a type before it builds the event.
class Filter {
 public:
  // Every event.
  Filter() = default;
  // The events of any type that pred accepts.
  template <std::convertible_to<Predicate> F>
  Filter(F&& pred) : pred_(std::forward<F>(pred)) {}
  // The events of these types that pred accepts.
  explicit Filter(std::vector<std::string> types, Predicate pred = {})
      : types_(std::move(types)), pred_(std::move(pred)) {}

  // Whether an event of this type may be taken, before pred is asked.
  bool MayTake(std::string_view type) const;
  bool Takes(const Event& ev) const { return MayTake(ev.type) && (!pred_ || pred_(ev)); }

 private:
  std::vector<std::string> types_;
  Predicate pred_;
};

// Queue capacity of Subscribe and SubscribeFunc.
inline constexpr std::size_t DefaultCapacity = 32;

class Bus;

// One registration on the bus; cancelled when destroyed. The queue stays readable after cancel.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept;
  ~Subscription() { Cancel(); }

  events::Queue& Queue() const { return *queue_; }
  // The overflow signal; null unless asked for by SubscribeFuncOverflow.
  Signal* Overflow() const { return overflow_.get(); }
  // Removes the subscriber from the bus; after it returns the bus no longer touches the queue
  // or calls its notify. Calling it again does nothing.
  void Cancel();

 private:
  friend class Bus;
  struct State;
  std::weak_ptr<State> bus_;
  std::shared_ptr<events::Queue> queue_;
  std::shared_ptr<Signal> overflow_;
};

class Bus {
 public:
  Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ~Bus();

  // Publishes an event stamped now.
  void Publish(std::string_view type, Data data = {});
  // Publishes an event stamped with unixMs (Unix milliseconds; 0 = now).
  void PublishAt(std::string_view type, int64_t unixMs, Data data = {});
  // Whether some subscriber may take an event of this type (see Filter): a publisher whose
  // event is costly to build asks first. A subscriber that comes later misses it either way.
  bool Wants(std::string_view type) const;

  // A subscriber with its own queue of capacity events, of those that filter takes. notify,
  // when set, is called after each event added and when the overflow signal fires.
  Subscription SubscribeFuncOverflow(std::size_t capacity, Filter filter, Notify notify = {});
  // The same without an overflow signal.
  Subscription SubscribeFuncN(std::size_t capacity, Filter filter, Notify notify = {});
  // Capacity 32.
  Subscription SubscribeFunc(Filter filter, Notify notify = {});
  // Capacity 32, every event.
  Subscription Subscribe(Notify notify = {});

 private:
  Subscription subscribe(std::size_t capacity, Filter filter, bool withOverflow, Notify notify);
  std::shared_ptr<Subscription::State> state_;
};

}  // namespace orvo::events
