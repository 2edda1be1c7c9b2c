#include "base/guarded.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace orvo::base {

namespace {

// The log lines of one loop's faults: each new fault in full, its repeats counted and told in
// lines that grow further apart, up to one line for MaxFold repeats.
class FaultLines {
 public:
  FaultLines(const Logger& log, std::string_view what) : log_(log), what_(what) {}
  ~FaultLines() {
    try {
      Flush();
    } catch (...) {
    }
  }

  void Note(std::string_view text) {
    if (seen_ && text == last_) {
      if (++repeats_ >= fold_) {
        Flush();
        fold_ = std::min(fold_ * 2, MaxFold);
      }
      return;
    }
    Flush();
    log_.Error(what_ + ": " + std::string(text));
    seen_ = true;
    last_ = text;
    fold_ = FirstFold;
  }
  // Tells of the repeats not told yet.
  void Flush() {
    if (repeats_ == 0) return;
    log_.Error(what_ + ": " + last_ + " (repeated " + std::to_string(repeats_) + " times)");
    repeats_ = 0;
  }
  // A good run: the next fault is told in full, whatever it says.
  void Forget() {
    Flush();
    seen_ = false;
  }

 private:
  static constexpr int64_t FirstFold = 2, MaxFold = 64;
  const Logger& log_;
  const std::string what_;
  bool seen_ = false;
  std::string last_;
  int64_t repeats_ = 0;
  int64_t fold_ = FirstFold;
};

// Sleeps for d unless stop is requested first; false when it was.
bool pauseFor(std::stop_token stop, std::chrono::milliseconds d) {
  if (d <= std::chrono::milliseconds::zero()) return !stop.stop_requested();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

void RunLoop(const Logger& log, std::string_view what, const std::function<void()>& loop, std::stop_token stop,
             Backoff backoff) noexcept {
  FaultLines lines(log, what);
  std::chrono::milliseconds next{0};  // the pause before the run after the next fault
  for (;;) {
    auto began = std::chrono::steady_clock::now();
    if (Guarded(loop, [&](std::string_view text) {
          if (std::chrono::steady_clock::now() - began >= backoff.settled) {
            lines.Forget();
            next = std::chrono::milliseconds{0};
          }
          lines.Note(text);
        })) {
      return;
    }
    std::chrono::milliseconds wait = next;
    next = next.count() == 0 ? backoff.first : std::min(next * 2, backoff.cap);
    if (!pauseFor(stop, wait)) return;
  }
}

bool RunTask(const Logger& log, std::string_view what, const std::function<void()>& body) noexcept {
  return Guarded(
      body, [&](std::string_view text) { log.Error(std::string(what) + " ended by a fault: " + std::string(text)); });
}

}  // namespace orvo::base
