// The input options of toolrun/input_limits.h as a tool's argument list shows them joined by
// blanks, for tests that read the arguments a tool was given.
#pragma once

#include <string>

#include "toolrun/input_limits.h"

namespace orvo::testing {

inline std::string InputLimitsText(toolrun::InputKind kind) {
  std::string text;
  for (const std::string& arg : toolrun::InputLimits(kind)) text += (text.empty() ? "" : " ") + arg;
  return text;
}

}  // namespace orvo::testing
