// The stored preferences: the cloud_state row "pref:<key>", read afresh at every call (no
// cache, so a change acts at the next read).
#pragma once

#include "prefs/reader.h"

namespace orvo::store {

class ServerStateStore;

class StorePrefs : public prefs::Reader {
 public:
  explicit StorePrefs(ServerStateStore& st) : st_(&st) {}

  // Reads by key text; services read through Get with a declared preference.
  bool Bool(const base::Context& ctx, std::string_view key, bool def) const override;
  int64_t Int(const base::Context& ctx, std::string_view key, int64_t def) const override;
  std::string Str(const base::Context& ctx, std::string_view key, std::string_view def) const override;

 private:
  ServerStateStore* st_;
};

// The listening port the preferences choose: manualPublicPort when manualPortMappingMode is on
// and the port lies in 1..65535, else basePort.
int64_t EffectiveListenPort(const base::Context& ctx, ServerStateStore& st, int64_t basePort);

}  // namespace orvo::store
