#include "main/thread_trace.h"

#include "base/stack.h"

#include <execinfo.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

#include <fmt/format.h>

namespace orvo::cmd {

namespace {

constexpr int MaxFrames = 128;

// What the handler fills. A signal handler cannot reach an object, so this one slot serves the
// process; Capture calls are serialised by the one dump task.
struct Slot {
  void* frames[MaxFrames];
  std::atomic<int> count{-1};
};
Slot slot;

int traceSignal() { return SIGRTMIN; }

void onTraceSignal(int) {
  int saved = errno;
  slot.count.store(::backtrace(slot.frames, MaxFrames), std::memory_order_release);
  errno = saved;
}

}  // namespace

ThreadTrace::ThreadTrace() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    // The first backtrace loads the unwinder; done here, the handler never allocates.
    void* warm[1];
    ::backtrace(warm, 1);
    struct sigaction sa {};
    sa.sa_handler = onTraceSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(traceSignal(), &sa, nullptr);
  });
}

void ThreadTrace::Enter() {
  std::lock_guard lock(mu_);
  thread_ = ::pthread_self();
  waiting_ = true;
}

void ThreadTrace::Leave() {
  std::lock_guard lock(mu_);
  waiting_ = false;
}

std::string ThreadTrace::Capture(std::chrono::milliseconds wait) {
  std::lock_guard lock(mu_);
  if (!waiting_) return "  (not waiting: the server is starting or stopping)\n";
  slot.count.store(-1, std::memory_order_relaxed);
  if (::pthread_kill(thread_, traceSignal()) != 0) return "  (the thread could not be signalled)\n";
  for (auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
    int n = slot.count.load(std::memory_order_acquire);
    if (n >= 0) return base::FrameLines(slot.frames, n);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return "  (the thread did not answer)\n";
}

}  // namespace orvo::cmd
