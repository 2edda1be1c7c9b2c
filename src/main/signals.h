// The run command's signals: the first SIGINT or SIGTERM ends the run context and later ones are
// absorbed until the command returns; each SIGUSR1 asks for a stack dump.
#pragma once

#include <thread>

#include "base/context.h"
#include "base/wake.h"

namespace orvo::cmd {

class Signals {
 public:
  // Blocks SIGINT, SIGTERM and SIGUSR1 in the calling thread, and so in every thread it starts
  // afterwards; only the watcher takes them. Call before the first thread is started.
  static void Block();

  Signals() = default;
  ~Signals() { Release(); }
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;

  // Starts the watcher: SIGINT and SIGTERM cancel ctx, SIGUSR1 signals DumpRequests.
  void Start(base::Context ctx);
  // One-slot queue of SIGUSR1 arrivals: one pending request absorbs later ones.
  base::Wake& DumpRequests() { return dumps_; }
  // Stops the watcher. The signals stay blocked, so one that arrives while the process ends
  // cannot cut the exit short.
  void Release();

 private:
  base::Wake dumps_;
  std::jthread watcher_;
};

}  // namespace orvo::cmd
