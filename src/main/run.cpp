#include "main/run.h"

#include <memory>

#include "logbuf/handler.h"
#include "logbuf/level.h"
#include "main/banner.h"
#include "main/commands.h"

namespace orvo::cmd {

base::Result<void> runCmd(const base::Logger& log, int64_t /*startedAtMs*/) {
  auto loaded = load(log);
  if (!loaded) return base::Fail(loaded.error());
  const config::Config& cfg = *loaded->cfg;

  // From here on every line goes to standard error, the component files and the ring.
  auto core = std::make_shared<logbuf::Core>(cfg.LogsDir(), [banner = buildBanner(cfg)] { return banner; });
  struct CloseLogs {
    std::shared_ptr<logbuf::Core> core;
    ~CloseLogs() { core->Close(); }
  } closeLogs{core};
  base::SetDefaultLogger(base::Logger(
      logbuf::NewHandler(base::NewStderrHandler({base::level::Info, logbuf::ReplaceLevel}), core)));

  return base::Fail("run: serving is not built yet in this version");
}

}  // namespace orvo::cmd
