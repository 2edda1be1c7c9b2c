/*
 * Turns the two logging preferences into a level and applies it to the log core again whenever the
 * preferences change.
 */
#include "events/names.h"
#include "logbuf/level.h"
#include "main/chores.h"
#include "prefs/keys.h"
#include "store/prefs.h"

namespace orvo::cmd {

int logLevelFromPrefs(const base::Context& ctx, store::ServerStateStore& st) {
  store::StorePrefs prefs(st);
  // Verbose is asked first, so it wins when both preferences are on.
  if (prefs.Get(ctx, prefs::kVerboseLogging)) return base::level::Verbose;
  if (prefs.Get(ctx, prefs::kDebugLogging)) return base::level::Debug;
  return base::level::Info;
}

// The callback copies ctx but refers to core and st, which must outlive the watch.
std::unique_ptr<events::Watch> followLogLevel(const base::Context& ctx, logbuf::Core& core, store::ServerStateStore& st,
                                              events::Bus& bus) {
  // Any "prefs.changed" event reads both preferences afresh, whatever keys it names.
  return std::make_unique<events::Watch>(bus, std::vector<std::string>{events::kPrefsChanged},
                                         [ctx, &core, &st] { core.SetLevel(logLevelFromPrefs(ctx, st)); });
}

}  // namespace orvo::cmd
