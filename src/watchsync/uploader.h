// The upward half of watch-state sync: uploads the user-state rows the catalogue marked as
// pending as watch events, in batches, and clears the marks of what the cloud took.
#pragma once

#include <functional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/timer.h"
#include "base/wake.h"
#include "cloud/watch_calls.h"

namespace orvo::store {
class UserStateStore;
}

namespace orvo::watchsync {

// Posts one batch of events to the cloud.
using Poster =
    std::function<base::Result<cloud::WatchEventsResult>(const base::Context&, const std::vector<cloud::WatchEvent>&)>;

class Uploader {
 public:
  // wake is the store's dirty signal; timer is the steady one unless a test gives its own.
  Uploader(store::UserStateStore& st, Poster post, base::Logger log, base::Wake& wake,
           base::Timer& timer = base::SteadyTimer())
      : st_(st), post_(std::move(post)), log_(std::move(log)), wake_(wake), timer_(timer) {}

  // Uploads until ctx ends: a pass now, then every 60 s and 2 s after each wake; after a failure
  // the rows stay pending and the next pass waits 30 s, doubling up to 900 s.
  void Run(const base::Context& ctx);
  // One upload pass: up to 100 fetches of up to 200 pending rows each.
  base::Result<void> Drain(const base::Context& ctx);

 private:
  void logResult(std::size_t sent, const cloud::WatchEventsResult& r) const;
  void logFailure(const base::Error& err, int consecutive) const;

  store::UserStateStore& st_;
  Poster post_;
  base::Logger log_;
  base::Wake& wake_;
  base::Timer& timer_;
};

}  // namespace orvo::watchsync
