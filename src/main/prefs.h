// The owner preferences as the run command's tasks read them: the cloud_state row "pref:<key>",
// read afresh at every call (no cache), and the listening port they choose.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "store/store.h"

namespace orvo::cmd {

// Defaults from the table of preferences that the runtime reads itself.
inline constexpr std::string_view DefaultVerboseLogging = "0";
inline constexpr std::string_view DefaultDebugLogging = "1";

// Whether a preference whose default text is def is on by default.
inline bool OnByDefault(std::string_view def) { return def == "1"; }

// A decimal 64-bit integer with an optional leading sign and nothing around it.
std::optional<int64_t> ParseDecimal(std::string_view s);

class StorePrefs {
 public:
  explicit StorePrefs(store::Store& st) : st_(&st) {}

  // The row's text; def when the row is missing, empty or unreadable.
  std::string Str(const base::Context& ctx, std::string_view key, std::string_view def) const;
  // def in the same cases; else true exactly for "1" or "true".
  bool Bool(const base::Context& ctx, std::string_view key, bool def) const;
  // def in the same cases and for text that is no decimal integer.
  int64_t Int(const base::Context& ctx, std::string_view key, int64_t def) const;

 private:
  store::Store* st_;
};

// The port to listen on: "manualPublicPort" when "manualPortMappingMode" is on and the port lies
// in 1..65535, else basePort.
int64_t EffectiveListenPort(const base::Context& ctx, store::Store& st, int64_t basePort);

}  // namespace orvo::cmd
