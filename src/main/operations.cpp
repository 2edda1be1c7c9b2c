/*
 * Builds the system monitor, activity recorder and webhook sender in place and sets each going.
 * The monitor loops in a task of its own, while the other two are started with the run context and
 * the bus.
 */
#include "main/operations.h"

#include "main/foundation.h"

namespace orvo::cmd {

void startOperations(Foundation& f, Operations& ops, base::Tasks& tasks) {
  ops.monitor.emplace(*f.log, f.bus.get());
  tasks.Spawn("system monitor", [&ops](const base::Context& ctx, base::TaskState&) { ops.monitor->Run(ctx); });

  ops.recorder.emplace(*f.st, *f.log);
  ops.recorder->Start(f.runCtx, *f.bus);

  // The server name is a callback, so it is looked up at each call rather than fixed here.
  ops.webhooks.emplace(webhook::SenderDeps{*f.st,
                                           *f.prefs,
                                           f.id.serverID,
                                           [&cfg = *f.cfg] { return cfg.ServerName(); },
                                           *f.log,
                                           ops.webhookTransport,
                                           ops.callIDs,
                                           {}});
  ops.webhooks->Start(f.runCtx, *f.bus);
}

}  // namespace orvo::cmd
