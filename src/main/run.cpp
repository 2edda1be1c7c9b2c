#include "main/run.h"

#include "main/commands.h"

namespace orvo::cmd {

base::Result<void> runCmd(const base::Logger& log, int64_t /*startedAtMs*/) {
  auto loaded = load(log);
  if (!loaded) return base::Fail(loaded.error());
  return base::Fail("run: serving is not built yet in this version");
}

}  // namespace orvo::cmd
