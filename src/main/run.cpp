#include "main/run.h"

#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/paths.h"
#include "logbuf/handler.h"
#include "logbuf/level.h"
#include "main/analysis_service.h"
#include "main/api_server.h"
#include "main/banner.h"
#include "main/chores.h"
#include "main/claim_service.h"
#include "main/claimed_runtime.h"
#include "main/data_lock.h"
#include "main/maintenance.h"
#include "main/memory_rest.h"
#include "main/network_runtime.h"
#include "main/now_playing.h"
#include "main/run_server.h"
#include "main/scan_hooks.h"
#include "main/tls_context.h"
#include "scanner/coalesce.h"
#include "store/prefs.h"

namespace orvo::cmd {

namespace {

using namespace std::chrono_literals;

constexpr auto FirstBootClaimLimit = 45s;
constexpr auto ScanProgressInterval = 250ms;
constexpr auto BackgroundDelay = 1s;

// Raises the open-file limit to its hard maximum: every client connection, database handle and
// child pipe takes a descriptor, and the usual soft limit of 1024 is below what a busy server needs.
void raiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Two malloc arenas instead of glibc's eight per core. The server's threads mostly wait, and the
// per-thread caches serve small allocations without taking an arena's lock; each further arena
// costs a 64 MB reservation, its own first pages and freed memory no other thread reuses.
void limitMallocArenas() { ::mallopt(M_ARENA_MAX, 2); }

// The variable's value; empty when unset.
std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

base::Result<void> runCmd(const base::Logger& log, int64_t startedAtMs) {
  // Before any thread exists, so that only the signal watcher ever takes these signals, and every
  // thread shares the same arenas.
  Signals::Block();
  limitMallocArenas();
  keepFreedHeapUnderLoad();
  raiseFileLimit();
  auto loaded = load(log);
  if (!loaded) return base::Fail(loaded.error());
  auto dataDirLock = LockDataDir(loaded->cfg->dataDir);
  if (!dataDirLock) return base::Fail(dataDirLock.error());
  RunServer server(std::move(*loaded));
  if (auto r = server.start(log, startedAtMs); !r) return r;
  return server.serve();
}

// Start-up in the order of its phases; each phase sees what the ones before it built.
base::Result<void> RunServer::start(const base::Logger& commandLog, int64_t startedAtMs) {
  startLogging(commandLog);
  startProbes();
  startTLSContext(*this);
  startSignals();
  firstBootClaim();
  if (auto r = openDatabases(); !r) return r;
  startBusAndLogLevel();
  startVerifier();
  buildScanner();
  if (auto r = bindListener(); !r) return r;
  buildClaimedRuntime(*this);
  if (auto r = buildClaimService(*this); !r) return r;
  startScanServices(*this);
  if (auto r = loadProfiles(); !r) return r;
  startTranscoder();
  startAnalysis(*this);
  startChores();
  // Seam: the now-playing Registry.
  buildNowPlaying(*this);
  startOperations(*this);
  startMaintenance(*this);
  startNetwork();
  api = buildAPIServer(*this, startedAtMs);
  // Seam: the now-playing sweeper.
  startNowPlayingSweeper(*this);
  if (auto r = startHTTP(); !r) return r;
  if (auto r = announceClaim(); !r) return r;
  startServing();
  startBackground();
  return {};
}

// Logs: from here on every line goes to standard error, its component file and the ring.
void RunServer::startLogging(const base::Logger& commandLog) {
  logFiles.core = std::make_shared<logbuf::Core>(cfg->LogsDir(), [banner = buildBanner(*cfg)] { return banner; });
  logFiles.previous = commandLog;
  log.emplace(logbuf::NewHandler(base::NewStderrHandler({base::level::Info, logbuf::ReplaceLevel}), logFiles.core));
  base::SetDefaultLogger(*log);
  scannerLog = log->with({{"component", "scanner"}});
  matcherLog = log->with({{"component", "matcher"}});
  analysisLog = log->with({{"component", "analysis"}});
  transcoderLog = log->with({{"component", "transcoder"}});
  spawner.emplace();
  tools.emplace(*spawner, *analysisLog);
}

// Signals, and the stack dump on SIGUSR1.
void RunServer::startSignals() {
  signals.Start(runCtx);
  tasks.Spawn("stack dump", [this](const base::Context& ctx, TaskState& self) {
    dumpStacksOnSignal(ctx, *log, cfg->LogsDir(), signals.DumpRequests(), tasks, self, mainThread);
  });
}

// A claim token in the environment claims an unclaimed server on its first start; a failure
// leaves it running unclaimed.
void RunServer::firstBootClaim() {
  std::string token = envText("ORVO_CLAIM_TOKEN");
  if (token.empty() || cfg->Claimed()) return;
  if (auto r = doClaim(runCtx.withTimeout(FirstBootClaimLimit), *log, *cfg, id, token, envText("ORVO_NAME")); !r)
    log->error("first-boot claim failed — running unclaimed", {base::Err(r.error())});
}

// The databases, the store over them and their WAL watchers.
base::Result<void> RunServer::openDatabases() {
  auto dbs = db::OpenWithLogger(cfg->DBPath(), cfg->StatsDBPath(), &*log);
  if (!dbs) return base::Fail(dbs.error());
  databases.dbs = *dbs;
  st.emplace(dbs->catalogue, dbs->stats);
  prefs.emplace(*st);
  tasks.Spawn("WAL watcher orvo.db", [this](const base::Context& ctx, TaskState&) {
    db::WatchWALSize(ctx, cfg->DBPath(), log->with({{"db", "orvo.db"}}));
  });
  tasks.Spawn("WAL watcher stats.db", [this](const base::Context& ctx, TaskState&) {
    db::WatchWALSize(ctx, cfg->StatsDBPath(), log->with({{"db", "stats.db"}}));
  });
  st->setWatchDirty([this] { watchStateWake.notify(); });
  return {};
}

// The event bus (log lines are published from here on), the log level following the
// preferences, and the legacy server name.
void RunServer::startBusAndLogLevel() {
  bus = std::make_shared<events::Bus>();
  logFiles.core->AttachBus(bus);
  logLevel = followLogLevel(runCtx, *logFiles.core, *st, *bus);
  migrateFriendlyName(runCtx, *cfg, *st, *log);
  tasks.Spawn("log level", [this](const base::Context& ctx, TaskState&) { logLevel->Run(ctx); });
}

// The token Verifier: key-set cache file, grants-sync requests and the claimed gate. Its key-set
// refresh, which runs claimed or not, starts once the server serves (startBackground).
void RunServer::startVerifier() {
  verifier.emplace(
      id, *st, cfg->cloud.apiURL, base::JoinPath(cfg->CacheDir(), "jwks.json"), *log,
      [this] { grantsSyncWake.notify(); }, cfg->cloud.tokenIssuer);
  verifier->SetClaimedFn([this] { return cfg->Claimed(); });
}

// Media tools, the metadata Matcher when a metadata URL is configured, the scanner with its
// hooks, and the metadata side over both.
void RunServer::buildScanner() {
  ffprobePath = ffTool(cfg->media.ffprobePath, "ffprobe");
  if (!cfg->metadata.url.empty()) matcher.emplace(std::string(Stamp().version), *matcherLog, callIDs);
  scan.emplace(scanner::Deps{.Store = *st,
                             .Tools = *tools,
                             .Prefs = *prefs,
                             .ServerID = id.serverID,
                             .FfprobePath = ffprobePath,
                             .FfmpegPath = ffmpegPath,
                             .AssetsDir = cfg->AssetsDir(),
                             .CacheDir = cfg->CacheDir(),
                             .DataDir = cfg->dataDir,
                             .Log = *scannerLog});
  metadata.emplace(scanner::MetadataDeps{.Scanner = *scan,
                                         .Matcher = matcher ? &*matcher : nullptr,
                                         .Log = *matcherLog,
                                         .DefaultChain = cfg->MetadataChain({"tmdb"})});
  scan->setMetadata(&*metadata);
  scanner::Hooks& hooks = scan->hooks();
  hooks.OnProgress = scanner::CoalesceProgress(ScanProgressInterval, scanProgressHook(*bus));
  hooks.OnItemEvent = scanItemEventHook(*bus);
  hooks.OnRefreshStatus = refreshStatusHook(*bus);
}

// The listening port: a manual public port when the preferences ask for one, else the base port.
// Connections wait in the backlog from here until the sniffer accepts.
base::Result<void> RunServer::bindListener() {
  int64_t basePort = cfg->server.port;
  int64_t wantPort = store::EffectiveListenPort(runCtx, *st, basePort);
  auto bound = listener::TCPListener::Listen("0.0.0.0", int(wantPort));
  if (!bound && wantPort != basePort) {
    log->warn("manual public port can't be bound — falling back to the base port",
              {{"port", wantPort}, {"base", basePort}, base::Err(bound.error())});
    bound = listener::TCPListener::Listen("0.0.0.0", int(basePort));
  }
  if (!bound) return base::Fail(bound.error());
  listenAddr = bound->Addr();
  boundPort = bound->Port();
  tcp.emplace(std::move(*bound));
  chan.emplace(listenAddr);
  return {};
}

// The client profiles: the built-in ones and the owner's files; a broken file stops the start.
base::Result<void> RunServer::loadProfiles() {
  auto reg = decision::LoadRegistry(base::JoinPath(cfg->dataDir, "profiles"));
  if (!reg) return base::Fail(reg.error());
  profiles.emplace(std::move(*reg));
  return {};
}

// Leftovers of an earlier run: orphaned managed-subtitle folders and diagnostics downloads.
void RunServer::startChores() {
  tasks.Spawn("subtitle sweep",
              [this](const base::Context& ctx, TaskState&) { sweepManagedSubtitles(ctx, *cfg, *st, *log); });
  std::error_code ignored;
  std::filesystem::remove_all(base::JoinPath(cfg->CacheDir(), "diag"), ignored);
  tasks.Spawn("memory at rest", [this](const base::Context& ctx, TaskState&) {
    giveBackMemoryAtRest(ctx, {databases.dbs.catalogue.get(), databases.dbs.stats.get()});
  });
}

// Local discovery and the network runtime.
void RunServer::startNetwork() {
  adv.emplace(*log);
  net.emplace(*log, *cfg, *bus, *adv, networkHooks(runCtx, *cfg, *st, sniffer, deferred), boundPort);
}

// The HTTP server and the port sniffer in front of it, with the network runtime that follows
// the TLS requirement.
base::Result<void> RunServer::startHTTP() {
  listener::ServerOptions httpOpts;
  httpOpts.log = *log;
  http.emplace(api->Handler(), httpOpts);
  auto tlsCtx = tlsContextMade.get();
  if (!tlsCtx) return base::Fail(tlsCtx.error());
  sniffer.emplace(std::move(*tcp), listener::TLSConfig(tlsCtx->release(), SSL_CTX_free), *chan);
  tcp.reset();
  sniffer->RequireTLS = [this] { return net->RequireTLS(); };
  sniffer->Log = *log;
  // Known before the first connection is routed: connections wait in the backlog since the bind.
  net->ReadTLSRequirement();
  tasks.OnStop([this] { sniffer->Close(); });
  tasks.Spawn("network runtime", [this](const base::Context& ctx, TaskState&) { net->Run(ctx); });
  tasks.Spawn("port sniffer", [this](const base::Context&, TaskState&) { serveErrors.Put(sniffer->Serve()); });
  return {};
}

// A stored credential activates the claimed-state runtime; its failure ends the start-up.
base::Result<void> RunServer::announceClaim() {
  if (auto cred = cfg->ClaimedCredential()) {
    log->info("server is claimed", {{"serverHash", cred->serverHash}, {"zone", cred->directZone}});
    if (auto r = activateClaimedRuntime(*this, *cred); !r) return r;
  } else {
    log->info("server is UNCLAIMED — open the setup wizard to claim it",
              {{"url", "http://<this-machine>:" + std::to_string(boundPort) + "/setup"}});
  }
  return {};
}

void RunServer::startServing() {
  tasks.OnStop([this] { http->Close(); });
  tasks.Spawn("HTTP server", [this](const base::Context&, TaskState&) {
    log->info("Listening on " + listenAddr);
    serveErrors.Put(http->Serve(*chan));
  });
}

// Background work that nothing of the start waits for, begun a moment after the server serves:
// the first key-set fetch loads the outgoing HTTP client, some twenty-five shared libraries, and
// while the loader maps them no thread of the process can start; the inventory check runs ffmpeg
// several times, each start of which keeps a core busy. Run beside the first requests, either
// slowed them by tens of milliseconds.
void RunServer::startBackground() {
  tasks.Spawn("JWKS refresh", [this](const base::Context& ctx, TaskState&) {
    if (ctx.sleep(BackgroundDelay)) verifier->RunJWKSRefresh(ctx);
  });
  tasks.Spawn("ffmpeg inventory check", [this](const base::Context& ctx, TaskState&) {
    if (ctx.sleep(BackgroundDelay)) transcoder->ConfirmKept(ctx);
  });
}

}  // namespace orvo::cmd
