/*
 * Delays rescans asked for by playback and passes each to the scan queue once its quiet time is
 * over. Ask records a due time under the lock and wakes the loop; Run collects what is due, queues
 * it and sleeps until the next due time.
 */
#include "main/play_rescans.h"

#include <fmt/format.h>

#include <vector>

#include "base/text.h"

namespace orvo::cmd {

namespace {

// How long the loop sleeps while no scan is asked for; an ask wakes it.
constexpr std::chrono::hours IdleWait{24};

}  // namespace

PlayRescans::PlayRescans(libwatch::Enqueuer& queue, base::Logger log, std::chrono::milliseconds quiet,
                         base::Timer& timer)
    : queue_(queue), log_(std::move(log)), quiet_(quiet), timer_(timer) {}

void PlayRescans::Ask(int64_t libraryID, const std::string& subtree) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    // A repeated ask keeps the first due time: with a quiet time of 30 s, asks at 0 s and 10 s
    // give one scan at 30 s. Once Run has erased the entry, a new ask starts a new wait.
    first = due_.try_emplace({libraryID, subtree}, timer_.Now() + quiet_).second;
  }
  if (!first) return;
  log_.Info(fmt::format("Scanner: a play found a file under '{}' of library {} changed on disk — scanning it in {}",
                        subtree, libraryID, base::FormatDuration(quiet_)));
  wake_.Notify();
}

void PlayRescans::Run(const base::Context& ctx) {
  while (!ctx.Done()) {
    std::vector<std::pair<int64_t, std::string>> ready;
    auto wait = base::Timer::Clock::duration(IdleWait);
    {
      std::lock_guard lock(mu_);
      const auto now = timer_.Now();
      for (auto it = due_.begin(); it != due_.end();) {
        if (it->second <= now) {
          ready.push_back(it->first);
          it = due_.erase(it);
        } else {
          // Ends as the shortest time left: entries due in 40 s and 5 s give a sleep of 5 s.
          wait = std::min(wait, it->second - now);
          ++it;
        }
      }
    }
    // Queued outside the lock: the queue takes its own.
    for (const auto& [libraryID, subtree] : ready) queue_.Enqueue(libraryID, subtree, "playback");
    timer_.Wait(ctx, &wake_, wait);
  }
}

}  // namespace orvo::cmd
