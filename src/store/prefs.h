// The stored preferences: the cloud_state row "pref:<key>", read afresh at every call (no
// cache, so a change acts at the next read).
#pragma once

#include "base/prefs.h"

namespace orvo::store {

class ServerStateStore;

class StorePrefs : public base::PrefReader {
 public:
  explicit StorePrefs(ServerStateStore& st) : st_(&st) {}

  bool Bool(const base::Context& ctx, std::string_view key, bool def) const override;
  int64_t Int(const base::Context& ctx, std::string_view key, int64_t def) const override;
  std::string Str(const base::Context& ctx, std::string_view key, std::string_view def) const override;

 private:
  ServerStateStore* st_;
};

}  // namespace orvo::store
