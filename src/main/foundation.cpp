/*
 * Sets up what the rest of the run command stands on: logging, signals, the first-boot claim, the
 * databases, the event bus and the token verifier. Each step fills members of Foundation that
 * later ones use without a test: startLogging comes before all that use f.log, and openDatabases
 * before the bus and the verifier, which need the store. Background tasks hold f by reference, so
 * they must end before it does.
 */
#include "main/foundation.h"

#include <unistd.h>

#include <cstdlib>

#include "base/paths.h"
#include "logbuf/handler.h"
#include "logbuf/level.h"
#include "main/banner.h"
#include "main/chores.h"

namespace orvo::cmd {

namespace {

using namespace std::chrono_literals;

// The first-boot claim runs within the start-up itself, so this bounds how long a silent cloud can
// delay it.
constexpr auto FirstBootClaimLimit = 45s;
// How long the end of the run waits for a console that does not take its last lines.
constexpr auto ConsoleCloseLimit = 1s;

// The variable's value; empty when unset.
std::string envText(const char* name) {
  // A std::string must not be built from the null pointer that getenv gives for an unset variable.
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

LogFiles::~LogFiles() {
  // The default logger is put back first, so that lines logged through it no longer go to the core
  // and console closed next.
  if (previous) base::SetDefaultLogger(*previous);
  if (core) core->Close();
  if (console) console->Close(ConsoleCloseLimit);
}

OpenDatabases::~OpenDatabases() {
  // The pointers are null when the start-up ended before the databases were opened.
  if (dbs.catalogue) dbs.catalogue->Close();
  if (dbs.stats) dbs.stats->Close();
}

void startLogging(Foundation& f, const base::Logger& commandLog) {
  // The banner is built once, here, and the callback returns that same text on each call.
  f.logFiles.core = std::make_shared<logbuf::Core>(f.cfg->LogsDir(), [banner = buildBanner(*f.cfg)] { return banner; });
  f.logFiles.previous = commandLog;
  f.logFiles.console = std::make_shared<logbuf::Console>(
      STDERR_FILENO, base::TextHandlerOptions{base::level::Info, logbuf::ReplaceLevel});
  f.log.emplace(logbuf::NewHandler(logbuf::NewConsoleHandler(f.logFiles.console), f.logFiles.core));
  base::SetDefaultLogger(*f.log);
  f.scannerLog = f.log->With({{"component", "scanner"}});
  f.matcherLog = f.log->With({{"component", "matcher"}});
  f.analysisLog = f.log->With({{"component", "analysis"}});
  f.transcoderLog = f.log->With({{"component", "transcoder"}});
  // The spawner must exist before the runner that is built over it.
  f.spawner.emplace();
  f.tools.emplace(*f.spawner, *f.analysisLog);
}

void startSignals(Foundation& f, base::Tasks& tasks) {
  f.signals.Start(f.runCtx);
  tasks.Spawn("stack dump", [&f, &tasks](const base::Context& ctx, base::TaskState& self) {
    dumpStacksOnSignal(ctx, *f.log, f.cfg->LogsDir(), f.signals.DumpRequests(), tasks, self, f.mainThread);
  });
}

void firstBootClaim(Foundation& f) {
  std::string token = envText("ORVO_CLAIM_TOKEN");
  // A token still set at later starts is ignored once a credential is stored.
  if (token.empty() || f.cfg->Claimed()) return;
  // A failed claim is only logged: the server starts unclaimed, and the next start tries again
  // while the variable is set.
  if (auto r = doClaim(f.runCtx.WithTimeout(FirstBootClaimLimit), *f.log, *f.cfg, f.id, token, envText("ORVO_NAME"));
      !r)
    f.log->Error("first-boot claim failed — running unclaimed", {base::Err(r.error())});
}

base::Result<void> openDatabases(Foundation& f, base::Tasks& tasks) {
  auto dbs = db::OpenWithLogger(f.cfg->DBPath(), f.cfg->StatsDBPath(), &*f.log);
  if (!dbs) return base::Fail(dbs.error());
  // Handed to f before anything else is built on them, so that its destructor closes them if a
  // later step fails.
  f.databases.dbs = *dbs;
  f.st.emplace(dbs->catalogue, dbs->stats);
  f.prefs.emplace(*f.st);
  tasks.Spawn("WAL watcher orvo.db", [&f](const base::Context& ctx, base::TaskState&) {
    db::WatchWALSize(ctx, f.cfg->DBPath(), f.log->With({{"db", "orvo.db"}}));
  });
  tasks.Spawn("WAL watcher stats.db", [&f](const base::Context& ctx, base::TaskState&) {
    db::WatchWALSize(ctx, f.cfg->StatsDBPath(), f.log->With({{"db", "stats.db"}}));
  });
  // The store signals changed watch state through the same wake that the claimed-state runtime is
  // given as watchWake.
  f.st->SetWatchDirty([&f] { f.watchStateWake.Notify(); });
  return {};
}

void startBusAndLogLevel(Foundation& f, base::Tasks& tasks) {
  f.bus = std::make_shared<events::Bus>();
  f.logFiles.core->AttachBus(f.bus);
  // Must be set before the task below is spawned, since that task calls Run on it.
  f.logLevel = followLogLevel(f.runCtx, *f.logFiles.core, *f.st, *f.bus);
  migrateFriendlyName(f.runCtx, *f.cfg, *f.st, *f.log);
  tasks.Spawn("log level", [&f](const base::Context& ctx, base::TaskState&) { f.logLevel->Run(ctx); });
}

void startVerifier(Foundation& f) {
  f.verifier.emplace(
      f.id, *f.st, f.cfg->cloud.apiURL, base::JoinPath(f.cfg->CacheDir(), "jwks.json"), *f.log,
      [&f] { f.grantsSyncWake.Notify(); }, f.cfg->cloud.tokenIssuer);
  // Asks the configuration on each call, so a claim or unclaim during the run counts without a
  // restart.
  f.verifier->SetClaimedFn([&f] { return f.cfg->Claimed(); });
}

}  // namespace orvo::cmd
