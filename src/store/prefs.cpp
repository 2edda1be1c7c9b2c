/*
 * Turns stored preference text into a string, flag or number, giving the caller's default when the
 * read fails or yields empty text, and picks the listening port from two such preferences.
 */
#include "store/prefs.h"

#include "base/text.h"
#include "store/server_state_store.h"

namespace orvo::store {

std::string StorePrefs::Str(const base::Context& ctx, std::string_view key, std::string_view def) const {
  auto v = st_->CloudState(ctx, prefs::RowKey(key));
  if (!v || v->empty()) return std::string(def);
  return *v;
}

bool StorePrefs::Bool(const base::Context& ctx, std::string_view key, bool def) const {
  auto v = st_->CloudState(ctx, prefs::RowKey(key));
  if (!v || v->empty()) return def;
  // Other text, such as "yes" or "TRUE", is false even when def is true.
  return *v == "1" || *v == "true";
}

int64_t StorePrefs::Int(const base::Context& ctx, std::string_view key, int64_t def) const {
  auto v = st_->CloudState(ctx, prefs::RowKey(key));
  if (!v || v->empty()) return def;
  // Text that does not parse falls back to def.
  return base::ParseDecimal(*v).value_or(def);
}

int64_t EffectiveListenPort(const base::Context& ctx, ServerStateStore& st, int64_t basePort) {
  StorePrefs prefs(st);
  if (!prefs.Get(ctx, prefs::kManualPortMappingMode)) return basePort;
  int64_t port = prefs.GetOr(ctx, prefs::kManualPublicPort, basePort);
  if (port < 1 || port > 65535) return basePort;
  return port;
}

}  // namespace orvo::store
