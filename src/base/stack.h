// Backtraces as text, for stack dumps and the log line of a crashed request.
#pragma once

#include <string>

namespace orvo::base {

// Frames from backtrace() as "  #n frame" lines, with C++ names made readable.
std::string FrameLines(void* const* frames, int n);

// The calling thread's frames, as FrameLines gives them.
std::string CurrentStack();

}  // namespace orvo::base
