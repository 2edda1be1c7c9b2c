#include "main/operations.h"

#include "main/run_server.h"

namespace orvo::cmd {

void startOperations(RunServer& s) {
  Operations& ops = s.ops;
  ops.monitor.emplace(*s.log, s.bus.get());
  s.tasks.Spawn("system monitor", [&ops](const base::Context& ctx, TaskState&) { ops.monitor->Run(ctx); });

  ops.recorder.emplace(*s.st, *s.log);
  ops.recorder->Start(s.runCtx, *s.bus);

  ops.webhooks.emplace(webhook::SenderDeps{*s.st,
                                           *s.prefs,
                                           s.id.serverID,
                                           [&cfg = *s.cfg] { return cfg.ServerName(); },
                                           *s.log,
                                           ops.webhookTransport,
                                           ops.callIDs,
                                           {}});
  ops.webhooks->Start(s.runCtx, *s.bus);
}

}  // namespace orvo::cmd
