// The owner's preferences as services read them: every call takes a context, a key and a
// default, and a missing, empty or unreadable value gives the default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"

namespace orvo::base {

class PrefReader {
 public:
  virtual ~PrefReader() = default;
  // True exactly for "1" or "true".
  virtual bool Bool(const Context& ctx, std::string_view key, bool def) const = 0;
  // The default also for text that is no decimal integer.
  virtual int64_t Int(const Context& ctx, std::string_view key, int64_t def) const = 0;
  virtual std::string Str(const Context& ctx, std::string_view key, std::string_view def) const = 0;
};

}  // namespace orvo::base
