// The operations services of the run command: the system monitor, the activity recorder and
// the webhook sender, started in that order once the store and the bus stand.
#pragma once

#include <optional>

#include "activitylog/recorder.h"
#include "base/tasks.h"
#include "httplog/curl_transport.h"
#include "httplog/transport.h"
#include "sysmon/monitor.h"
#include "webhook/sender.h"

namespace orvo::cmd {

struct Foundation;

struct Operations {
  std::optional<sysmon::Monitor> monitor;
  std::optional<activitylog::Recorder> recorder;
  // Webhook posts go out over their own pool of connections, logged with the agent "webhook".
  httplog::CurlTransport webhookTransport;
  httplog::CallIDs callIDs;
  std::optional<webhook::Sender> webhooks;
};

// Builds and starts the three services; the monitor's sampling loop runs as a task of the run.
void startOperations(Foundation& f, Operations& ops, base::Tasks& tasks);

}  // namespace orvo::cmd
