#include <sys/stat.h>

#include <fmt/format.h>

#include "base/text.h"
#include "directzone/directzone.h"
#include "main/commands.h"

namespace orvo::cmd {

base::Result<Loaded> load(const base::Logger& log) {
  // What the server and its tools create (ffmpeg's segments and stills among it) is the owner's
  // alone, whatever umask the server was started with.
  ::umask(077);
  auto dataDir = config::DefaultDataDir();
  if (!dataDir) return base::Fail(dataDir.error());
  auto cfg = config::Load(*dataDir);
  if (!cfg) return base::Fail(cfg.error());
  if (auto was = (*cfg)->TightenedDataDirMode())
    log.Info("data dir was open to other accounts — made it owner-only",
             {{"path", (*cfg)->dataDir}, {"was", fmt::format("{:04o}", *was)}, {"now", "0700"}});
  auto id = identity::Load((*cfg)->IdentityDir());
  if (!id) return base::Fail(id.error());
  log.Info("data dir", {{"path", (*cfg)->dataDir}, {"serverId", id->serverID}});
  for (const std::string& addr : (*cfg)->server.advertiseAddresses)
    if (!directzone::IsLanAddress(base::TrimSpace(addr)))
      log.Warn("advertise address ignored: not a private IPv4", {{"addr", addr}});
  return Loaded{std::move(*cfg), std::move(*id)};
}

}  // namespace orvo::cmd
