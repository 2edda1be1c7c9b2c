// Keeping a fault where it happened: an exception that escapes one step of an event loop (a
// completion handler, one connection's turn) ends that step's work, never the process.
#pragma once

#include <exception>
#include <functional>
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

// Runs an event loop until it returns of itself. An exception escaping one of its handlers is
// logged at ERROR as "<what>: <text>", and the loop goes on with the rest of its work.
void RunLoop(const Logger& log, std::string_view what, const std::function<void()>& loop) noexcept;

}  // namespace orvo::base
