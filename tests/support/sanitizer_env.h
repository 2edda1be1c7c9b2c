// For tests that run a program of this build as a child with an environment of their own: the
// sanitizer settings to hand on, and the check that the child's output holds no report.
#pragma once

#include <stdlib.h>

#include <string>
#include <string_view>
#include <vector>

namespace orvo::testing {

// "NAME=value" for each sanitizer setting this process runs with, so that a child built with the
// same sanitizers suppresses and stops on what the test itself does.
inline std::vector<std::string> SanitizerEnv() {
  std::vector<std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* value = ::getenv(name)) env.push_back(std::string(name) + "=" + value);
  return env;
}

// Whether a child's standard error holds a sanitizer report: each ends with a line
// "SUMMARY: <Name>Sanitizer: ...".
inline bool HoldsSanitizerReport(std::string_view err) {
  for (auto at = err.find("SUMMARY: "); at != std::string_view::npos; at = err.find("SUMMARY: ", at + 1)) {
    std::string_view line = err.substr(at, err.find('\n', at) - at);
    if (line.find("Sanitizer:") != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace orvo::testing
