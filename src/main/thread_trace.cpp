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
// process; Capture calls are serialised by the one dump task. The handler writes the frames only
// while a capture waits for them (Armed), so a signal that arrives after its capture gave up, or
// one queued twice, never touches frames that someone reads.
enum SlotState : int { Idle, Armed, Writing, Written };
struct Slot {
  void* frames[MaxFrames];
  int count = 0;
  std::atomic<int> state{Idle};
};
Slot slot;

int traceSignal() { return SIGRTMIN; }

void onTraceSignal(int) {
  int saved = errno;
  int armed = Armed;
  if (slot.state.compare_exchange_strong(armed, Writing, std::memory_order_acquire)) {
    slot.count = ::backtrace(slot.frames, MaxFrames);
    slot.state.store(Written, std::memory_order_release);
  }
  errno = saved;
}

// The frames once the handler has written them; the slot is idle again afterwards.
std::string takeFrames() {
  std::string lines = base::FrameLines(slot.frames, slot.count);
  slot.state.store(Idle, std::memory_order_relaxed);
  return lines;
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
  // Release: the handler that takes the slot writes after the last capture's reads.
  slot.state.store(Armed, std::memory_order_release);
  if (::pthread_kill(thread_, traceSignal()) != 0) {
    slot.state.store(Idle, std::memory_order_relaxed);
    return "  (the thread could not be signalled)\n";
  }
  for (auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
    if (slot.state.load(std::memory_order_acquire) == Written) return takeFrames();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Give up unless the handler has begun: then it is writing now and finishes in moments.
  int armed = Armed;
  if (slot.state.compare_exchange_strong(armed, Idle, std::memory_order_relaxed)) {
    return "  (the thread did not answer)\n";
  }
  while (slot.state.load(std::memory_order_acquire) != Written) std::this_thread::yield();
  return takeFrames();
}

}  // namespace orvo::cmd
