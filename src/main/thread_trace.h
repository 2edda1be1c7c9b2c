// The backtrace of the run command's own thread while it waits for the server to end, for the
// stack dump. The dump task asks that thread through a signal whose handler records its frames.
#pragma once

#include <pthread.h>

#include <chrono>
#include <mutex>
#include <string>

namespace orvo::cmd {

class ThreadTrace {
 public:
  // Installs the signal handler (once per process).
  ThreadTrace();
  ThreadTrace(const ThreadTrace&) = delete;
  ThreadTrace& operator=(const ThreadTrace&) = delete;

  // Called by the traced thread around its long wait: only in between is it interrupted.
  void Enter();
  void Leave();
  // The traced thread's frames, one "  #n frame" line each, or one line saying why there are
  // none. Holds up Leave while it runs, so the thread is still waiting when it is signalled.
  std::string Capture(std::chrono::milliseconds wait = std::chrono::seconds(1));

 private:
  std::mutex mu_;
  bool waiting_ = false;
  pthread_t thread_{};
};

}  // namespace orvo::cmd
