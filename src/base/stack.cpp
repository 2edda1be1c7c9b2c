/*
 * Turns return addresses into numbered text lines, with C++ names made readable where possible.
 */
#include "base/stack.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include <fmt/format.h>

namespace orvo::base {

namespace {

// "binary(mangled+0x1f) [0x...]" with the mangled name made readable when it is one.
std::string demangleFrame(const char* frame) {
  std::string_view s = frame;
  // The search for "+" starts at the parenthesis, so a plus sign in the binary's path is not taken
  // for the offset.
  auto open = s.find('('), plus = s.find('+', open == std::string_view::npos ? 0 : open);
  // A frame without a symbol name, such as "app(+0x1f)", is returned unchanged.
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
  // The strings share one allocation with the array, so a single free releases them all; if it
  // fails, the raw addresses are printed.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  for (int i = 0; i < n; ++i)
    out += fmt::format("  #{} {}\n", i, symbols ? demangleFrame(symbols.get()[i]) : fmt::format("{}", frames[i]));
  return out;
}

std::string CurrentStack() {
  void* frames[128];
  return FrameLines(frames, ::backtrace(frames, 128));
}

}  // namespace orvo::base
