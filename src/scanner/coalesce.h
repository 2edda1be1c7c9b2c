// Thinning of progress updates before they reach the event bus.
#pragma once

#include <chrono>
#include <functional>

#include "scanner/scanner.h"

namespace orvo::scanner {

// Wraps next so that an update passes only when its library and stage differ from the last
// one passed, when it completes its stage, when its count went backwards, or when interval has
// passed since the last one passed. Dropped updates are never delivered later.
ProgressFunc CoalesceProgress(std::chrono::nanoseconds interval, ProgressFunc next);

// CoalesceProgress with the clock passed in.
ProgressFunc coalesceProgress(std::chrono::nanoseconds interval, ProgressFunc next,
                              std::function<std::chrono::steady_clock::time_point()> now);

}  // namespace orvo::scanner
