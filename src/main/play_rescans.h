// The scans that plays ask for. A play answered "scanning it again" (a file moved over another
// film, or still being written) is left to a scan of its folder, and that scan must come whatever
// the folder watcher sees: watching may be off, a network share shows no change, a watch may be
// lost. Presses of one folder share one scan, queued once the quiet time has passed since the
// first of them; later presses do not put it off.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/log.h"
#include "base/timer.h"
#include "base/wake.h"
#include "libwatch/watcher.h"

namespace orvo::cmd {

class PlayRescans {
 public:
  PlayRescans(libwatch::Enqueuer& queue, base::Logger log, std::chrono::milliseconds quiet,
              base::Timer& timer = base::SteadyTimer());
  PlayRescans(const PlayRescans&) = delete;
  PlayRescans& operator=(const PlayRescans&) = delete;

  // Queues the scans as they come due, until ctx ends.
  void Run(const base::Context& ctx);
  // Makes sure a partial scan of subtree (a folder of the library) is queued, with the reason
  // "playback", the quiet time after the first ask that is still waiting; never blocks.
  void Ask(int64_t libraryID, const std::string& subtree);

 private:
  libwatch::Enqueuer& queue_;
  base::Logger log_;
  const std::chrono::milliseconds quiet_;
  base::Timer& timer_;

  std::mutex mu_;
  std::map<std::pair<int64_t, std::string>, base::Timer::Clock::time_point> due_;  // by library and subtree
  base::Wake wake_;                                                                // a first ask came
};

}  // namespace orvo::cmd
