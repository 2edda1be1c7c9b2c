// The activity recorder: the one writer of the activity feed. It follows the bus on a task of
// its own and appends the rows of waiting events in batches, one statistics transaction each.
#pragma once

#include <cstddef>
#include <thread>
#include <vector>

#include "activitylog/rows.h"
#include "base/context.h"
#include "base/log.h"
#include "base/wake.h"
#include "events/bus.h"

namespace orvo::store {
class Store;
}

namespace orvo::activitylog {

// Events that may wait for the recorder before the bus drops them.
inline constexpr std::size_t SubscriptionBuffer = 16384;
// Events one batch covers at most: the one that woke the task and those waiting behind it.
inline constexpr std::size_t BatchEvents = 257;

// The rows of first and of up to BatchEvents - 1 further events taken from queue without
// waiting, in event order; events that make no row still count toward the limit.
std::vector<store::ActivityRow> CollectBatch(const events::Event& first, events::Queue& queue,
                                             const LibraryTitle& libraryTitle);

class Recorder {
 public:
  // buffer: the subscription's capacity.
  Recorder(store::Store& st, base::Logger log, std::size_t buffer = SubscriptionBuffer);
  // Ends the task (when Start ran) and waits for it.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Subscribes before it returns, so every event published afterwards is seen, then starts the
  // task, which runs until ctx ends. Call once.
  void Start(const base::Context& ctx, events::Bus& bus);

 private:
  events::Subscription subscribe(events::Bus& bus);
  void run(const base::Context& ctx, events::Bus& bus, events::Subscription sub);
  void write(const base::Context& ctx, const events::Event& first, events::Queue& queue);
  std::optional<std::string> libraryTitle(const base::Context& ctx, int64_t libraryID);

  store::Store& st_;
  base::Logger log_;
  const std::size_t buffer_;
  base::Wake wake_;  // every subscription's events and overflow signal notify it
  base::Context ctx_;
  std::jthread task_;
};

}  // namespace orvo::activitylog
