#include "base/text.h"
#include "directzone/directzone.h"
#include "main/commands.h"

namespace orvo::cmd {

base::Result<Loaded> load(const base::Logger& log) {
  auto dataDir = config::DefaultDataDir();
  if (!dataDir) return base::Fail(dataDir.error());
  auto cfg = config::Load(*dataDir);
  if (!cfg) return base::Fail(cfg.error());
  auto id = identity::Load((*cfg)->IdentityDir());
  if (!id) return base::Fail(id.error());
  log.Info("data dir", {{"path", (*cfg)->dataDir}, {"serverId", id->serverID}});
  for (const std::string& addr : (*cfg)->server.advertiseAddresses)
    if (!directzone::IsLanAddress(base::TrimSpace(addr)))
      log.Warn("advertise address ignored: not a private IPv4", {{"addr", addr}});
  return Loaded{std::move(*cfg), std::move(*id)};
}

}  // namespace orvo::cmd
