// How many large answers are built at once (the listing of a folder of many thousand folders
// costs a processor and megabytes while it is made), so that a crowd of them leaves the server
// to everyone else: a build waits for its turn only while its client is there, and only a few
// wait; the others are turned away at once rather than holding a handler thread each.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <mutex>
#include <utility>

#include "listener/http.h"

namespace orvo::api {

class BuildTurns {
 public:
  BuildTurns(std::size_t atOnce, std::size_t waiting) : atOnce_(atOnce), waiting_(waiting) {}

  // A turn to build, given back when it goes.
  class Turn {
   public:
    explicit Turn(BuildTurns* owner) : owner_(owner) {}
    Turn(Turn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (owner_) owner_->giveBack();
    }

   private:
    BuildTurns* owner_;
  };
  enum class NoTurn {
    Gone,     // the client left, or the request ended, while it waited
    Crowded,  // as many wait already as may
  };

  // Waits for a turn while r's client stays.
  std::expected<Turn, NoTurn> Take(const listener::Request& r);
  // For tests: how many wait for a turn now.
  std::size_t Waiting();

 private:
  void giveBack();

  const std::size_t atOnce_, waiting_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t building_ = 0, queued_ = 0;
};

}  // namespace orvo::api
