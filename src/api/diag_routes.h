// The diagnostics downloads and the owner's short-lived token that opens them: a zip of the
// server report with the log files, and a zip of snapshots of both databases.
#pragma once

#include <functional>
#include <string>

#include "api/caller.h"
#include "base/context.h"

namespace orvo::config {
class Config;
}
namespace orvo::store {
class HousekeepingStore;
}
namespace orvo::auth {
class Verifier;
}

namespace orvo::api {

class Answers;

// The report "server-info.txt", gathered within 3 s of ctx.
using ServerReport = std::function<std::string(const base::Context& ctx)>;

class DiagRoutes {
 public:
  DiagRoutes(const config::Config& cfg, store::HousekeepingStore& housekeeping, auth::Verifier& verifier,
             ServerReport report, const Answers& answers);

  void HandleDiagToken(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleDiagLogs(listener::Request& r, listener::ResponseWriter& w, const Caller&);
  void HandleDiagDatabase(listener::Request& r, listener::ResponseWriter& w, const Caller&);

 private:
  // Sends a finished archive file as the download name.
  void streamZip(listener::Request& r, listener::ResponseWriter& w, const std::string& archive,
                 const std::string& name) const;

  const config::Config& cfg_;
  store::HousekeepingStore& housekeeping_;
  auth::Verifier& verifier_;
  ServerReport report_;
  const Answers& answers_;
};

}  // namespace orvo::api
