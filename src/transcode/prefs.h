// The preferences the transcoder reads, each call with a context, a key and a default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"

namespace orvo::transcode {

// Narrow view of the owner's preferences; a missing, empty or unreadable value gives the default.
class PrefReader {
 public:
  virtual ~PrefReader() = default;
  virtual bool Bool(const base::Context& ctx, std::string_view key, bool def) const = 0;
  virtual int64_t Int(const base::Context& ctx, std::string_view key, int64_t def) const = 0;
  virtual std::string Str(const base::Context& ctx, std::string_view key, std::string_view def) const = 0;
};

}  // namespace orvo::transcode
