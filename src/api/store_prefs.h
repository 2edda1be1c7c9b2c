// Preferences as the other subsystems read them: the cloud_state row "pref:<key>", read afresh
// at every call (no cache), falling back to the caller's default; and the listening port they
// choose.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "store/store.h"
#include "transcode/prefs.h"

namespace orvo::api {

class StorePrefs : public transcode::PrefReader {
 public:
  explicit StorePrefs(store::Store& st) : st_(&st) {}

  // The row's text; def when the row is missing, empty or unreadable.
  std::string Str(const base::Context& ctx, std::string_view key, std::string_view def) const override;
  // def in the same cases; else true exactly for "1" or "true".
  bool Bool(const base::Context& ctx, std::string_view key, bool def) const override;
  // def in the same cases and for text that is no decimal integer.
  int64_t Int(const base::Context& ctx, std::string_view key, int64_t def) const override;

 private:
  store::Store* st_;
};

// The port to listen on: "manualPublicPort" when "manualPortMappingMode" is on and the port lies
// in 1..65535, else basePort.
int64_t EffectiveListenPort(const base::Context& ctx, store::Store& st, int64_t basePort);

}  // namespace orvo::api
