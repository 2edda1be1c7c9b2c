#include "api/pref_table.h"
#include "logbuf/level.h"
#include "main/chores.h"
#include "store/prefs.h"

namespace orvo::cmd {

int logLevelFromPrefs(const base::Context& ctx, store::ServerStateStore& st) {
  store::StorePrefs prefs(st);
  if (prefs.Bool(ctx, "verboseLogging", api::DefaultBool("verboseLogging"))) return base::level::Verbose;
  if (prefs.Bool(ctx, "debugLogging", api::DefaultBool("debugLogging"))) return base::level::Debug;
  return base::level::Info;
}

std::unique_ptr<events::Watch> followLogLevel(const base::Context& ctx, logbuf::Core& core, store::ServerStateStore& st,
                                              events::Bus& bus) {
  // Any "prefs.changed" event reads both preferences afresh, whatever keys it names.
  return std::make_unique<events::Watch>(bus, std::vector<std::string>{"prefs.changed"},
                                         [ctx, &core, &st] { core.SetLevel(logLevelFromPrefs(ctx, st)); });
}

}  // namespace orvo::cmd
