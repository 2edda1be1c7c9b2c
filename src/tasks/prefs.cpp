/*
 * Reads settings from the store as text and converts them, with a fallback to the caller's
 * default; a failed read is not reported.
 */
#include "tasks/prefs.h"

#include "base/text.h"
#include "store/library.h"

namespace orvo::tasks {

std::string prefStr(store::Store& st, const base::Context& ctx, std::string_view key, std::string_view def) {
  // Preferences share the store's cloud state with other keys, set apart by "pref:".
  auto v = st.CloudState(ctx, "pref:" + std::string(key));
  if (!v || v->empty()) return std::string(def);
  return *v;
}

int64_t prefInt(store::Store& st, const base::Context& ctx, std::string_view key, int64_t def) {
  return base::ParseDecimal(prefStr(st, ctx, key, "")).value_or(def);
}

bool prefBool(store::Store& st, const base::Context& ctx, std::string_view key, bool def) {
  std::string v = prefStr(st, ctx, key, "");
  if (v.empty()) return def;
  // Case matters: "TRUE" reads as false, whatever def is.
  return v == "1" || v == "true";
}

std::vector<std::string> libraryRoots(store::Store& st, const base::Context& ctx) {
  std::vector<std::string> roots;
  auto libs = st.Libraries(ctx);
  if (!libs) return roots;
  for (const auto& lib : *libs) roots.insert(roots.end(), lib.Locations.begin(), lib.Locations.end());
  return roots;
}

}  // namespace orvo::tasks
