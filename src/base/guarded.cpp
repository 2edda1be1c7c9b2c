#include "base/guarded.h"

#include <string>

namespace orvo::base {

void RunLoop(const Logger& log, std::string_view what, const std::function<void()>& loop) noexcept {
  auto logFault = [&](std::string_view text) { log.Error(std::string(what) + ": " + std::string(text)); };
  while (!Guarded(loop, logFault)) {
  }
}

}  // namespace orvo::base
