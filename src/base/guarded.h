// Keeping a fault where it happened: an exception that escapes one step of an event loop (a
// completion handler, one connection's turn) or the body of a long-lived task ends that step's
// or that task's work, never the process.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <stop_token>
#include <string_view>

#include "base/log.h"

namespace orvo::base {

// Runs step; an exception escaping it goes no further than onFault, which is given its text.
// Answers whether step returned normally.
template <class Step, class OnFault>
bool Guarded(Step&& step, OnFault&& onFault) noexcept {
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    try {
      onFault(std::string_view(e.what()));
    } catch (...) {
    }
  } catch (...) {
    try {
      onFault(std::string_view("unknown exception"));
    } catch (...) {
    }
  }
  return false;
}

// How a loop that keeps faulting is restarted: at once after its first fault, then after a pause
// that starts at first and doubles with each fault that follows, up to cap. A run that lasted
// settled or longer before it faulted counts as a good one, after which the count starts afresh.
// The cap is short: a loop serves others (the HTTP I/O loops serve every connection), whom a
// fault that keeps coming back should slow, not stop.
struct Backoff {
  std::chrono::milliseconds first{10};
  std::chrono::milliseconds cap{1000};
  std::chrono::milliseconds settled{10000};
};

// Runs an event loop until it returns of itself or stop is requested. An exception escaping one
// of its handlers is logged at ERROR as "<what>: <text>", and the loop goes on with the rest of
// its work, after the pause that backoff gives; a pause ends at once when stop is requested, and
// the loop is then not run again. A fault that repeats the one before is not logged each time:
// "<what>: <text> (repeated N times)" tells of the repeats, after 2, 4, 8 … and then every 64 of
// them, and of those left when the loop ends.
void RunLoop(const Logger& log, std::string_view what, const std::function<void()>& loop, std::stop_token stop = {},
             Backoff backoff = {}) noexcept;

// Runs the body of a long-lived task or thread. An exception escaping it ends the body's work
// only: it is logged at ERROR as "<what> ended by a fault: <text>". Answers whether the body
// returned of itself.
bool RunTask(const Logger& log, std::string_view what, const std::function<void()>& body) noexcept;

}  // namespace orvo::base
