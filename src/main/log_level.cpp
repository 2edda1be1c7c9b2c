#include "api/pref_table.h"
#include "api/store_prefs.h"
#include "logbuf/level.h"
#include "main/chores.h"

namespace orvo::cmd {

int logLevelFromPrefs(const base::Context& ctx, store::Store& st) {
  api::StorePrefs prefs(st);
  if (prefs.Bool(ctx, "verboseLogging", api::DefaultBool("verboseLogging"))) return base::level::Verbose;
  if (prefs.Bool(ctx, "debugLogging", api::DefaultBool("debugLogging"))) return base::level::Debug;
  return base::level::Info;
}

void seedLogLevel(const base::Context& ctx, logbuf::Core& core, store::Store& st) {
  core.SetLevel(logLevelFromPrefs(ctx, st));
}

void runLogLevel(const base::Context& ctx, logbuf::Core& core, store::Store& st, events::Bus& bus) {
  events::Subscription sub = bus.SubscribeFuncN(16, [](const events::Event& ev) { return ev.type == "prefs.changed"; });
  // Lost events need no care: the next one reads both preferences afresh.
  while (sub.queue().pop(ctx)) seedLogLevel(ctx, core, st);
}

}  // namespace orvo::cmd
