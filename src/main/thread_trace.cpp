#include "main/thread_trace.h"

#include <cxxabi.h>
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

// "binary(mangled+0x1f) [0x...]" with the mangled name made readable when it is one.
std::string demangleFrame(const char* frame) {
  std::string_view s = frame;
  auto open = s.find('('), plus = s.find('+', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) return std::string(s);
  std::string mangled(s.substr(open + 1, plus - open - 1));
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                         &std::free);
  if (status != 0 || !readable) return std::string(s);
  return std::string(s.substr(0, open + 1)) + readable.get() + std::string(s.substr(plus));
}

}  // namespace

std::string FrameLines(void* const* frames, int n) {
  std::string out;
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  for (int i = 0; i < n; ++i)
    out += fmt::format("  #{} {}\n", i, symbols ? demangleFrame(symbols.get()[i]) : fmt::format("{}", frames[i]));
  return out;
}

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
    if (n >= 0) return FrameLines(slot.frames, n);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return "  (the thread did not answer)\n";
}

}  // namespace orvo::cmd
