// A subscriber's bounded event queue and its one-shot overflow signal. The bus only adds
// without waiting; the subscriber takes, blocking or not. An optional notify callback lets a
// loop wait on its queue together with other sources (timers, wake-ups, cancellation) through
// one waiter of its own, e.g. a base::Wake.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "events/event.h"

namespace orvo::events {

// Called after an event was added or the overflow signal fired; runs on the publisher's
// thread under the bus lock, so it must be quick and must not publish, subscribe or log.
using Notify = std::function<void()>;

class Queue {
 public:
  // capacity 0: an event is handed over only while the consumer waits in pop(); otherwise it is
  // lost and counts as an overflow.
  Queue(std::size_t capacity, Notify notify);
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // The oldest event, or null when none is queued.
  EventPtr TryPop();
  // Waits for an event; null when the context ended first.
  EventPtr Pop(const base::Context& ctx);
  std::size_t size() const;
  std::size_t Capacity() const { return capacity_; }

  // Adds the event when there is room; never waits. False when it was lost.
  bool Offer(EventPtr ev);

 private:
  EventPtr takeLocked();

  const std::size_t capacity_;
  const Notify notify_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<EventPtr> ring_;  // grows as needed, up to max(capacity, 1)
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t waiting_ = 0;  // consumers blocked in pop()
};

// Fires at most once, by the bus, when the queue first lost an event.
class Signal {
 public:
  explicit Signal(Notify notify) : notify_(std::move(notify)) {}
  bool Fired() const;
  // Waits until fired; false when the context ended first.
  bool Wait(const base::Context& ctx);
  // Fires the signal; later calls do nothing. True on the first call.
  bool Fire();

 private:
  const Notify notify_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::atomic<bool> fired_{false};
};

}  // namespace orvo::events
