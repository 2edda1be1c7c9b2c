// The owner's preferences as services read them: by their declared constant, read afresh at
// every call; a missing, empty or unreadable value gives the default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "prefs/keys.h"

namespace orvo::prefs {

class Reader {
 public:
  virtual ~Reader() = default;

  // True exactly for "1" or "true".
  bool Get(const base::Context& ctx, const BoolPref& p) const { return Bool(ctx, p.key, p.def); }
  // The default also for text that is no decimal integer.
  int64_t Get(const base::Context& ctx, const IntPref& p) const { return Int(ctx, p.key, p.def); }
  std::string Get(const base::Context& ctx, const StrPref& p) const { return Str(ctx, p.key, p.def); }
  // The same with the caller's default, for a default the table cannot know (the configured
  // port, the configured server name).
  int64_t GetOr(const base::Context& ctx, const IntPref& p, int64_t def) const { return Int(ctx, p.key, def); }

 protected:
  // The reads by key text that an implementation provides; callers go through Get.
  virtual bool Bool(const base::Context& ctx, std::string_view key, bool def) const = 0;
  virtual int64_t Int(const base::Context& ctx, std::string_view key, int64_t def) const = 0;
  virtual std::string Str(const base::Context& ctx, std::string_view key, std::string_view def) const = 0;
};

// Every preference at its default, for a server without stored preferences.
class Defaults final : public Reader {
 protected:
  bool Bool(const base::Context&, std::string_view, bool def) const override { return def; }
  int64_t Int(const base::Context&, std::string_view, int64_t def) const override { return def; }
  std::string Str(const base::Context&, std::string_view, std::string_view def) const override {
    return std::string(def);
  }
};

}  // namespace orvo::prefs
