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
#include "main/transcoder.h"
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
  Foundation& f = foundation;
  startLogging(commandLog);
  startProbes(f);
  startTLSContext(listening);
  startSignals();
  firstBootClaim();
  if (auto r = openDatabases(); !r) return r;
  startBusAndLogLevel();
  startVerifier();
  buildScanner();
  if (auto r = bindListener(); !r) return r;
  buildClaimedRuntime(f, listening, network);
  if (auto r = buildClaimService(f, network); !r) return r;
  startScanServices(f, library, playback.analysis, tasks);
  if (auto r = loadProfiles(); !r) return r;
  startTranscoder(f, playback, tasks);
  startAnalysis(f, playback, tasks);
  startChores();
  // Seam: the now-playing Registry.
  buildNowPlaying(playback);
  startOperations(f, ops, tasks);
  startMaintenance(f, library, playback.analysis, maintenance, tasks);
  startNetwork();
  serving.api = buildAPIServer(f, library, ops, *maintenance, listening, playback, network, startedAtMs);
  // Seam: the now-playing sweeper.
  startNowPlayingSweeper(playback, tasks);
  if (auto r = startHTTP(); !r) return r;
  if (auto r = announceClaim(); !r) return r;
  startServing();
  startBackground();
  return {};
}

// Logs: from here on every line goes to standard error, its component file and the ring.
void RunServer::startLogging(const base::Logger& commandLog) {
  Foundation& f = foundation;
  f.logFiles.core = std::make_shared<logbuf::Core>(f.cfg->LogsDir(), [banner = buildBanner(*f.cfg)] { return banner; });
  f.logFiles.previous = commandLog;
  f.log.emplace(logbuf::NewHandler(base::NewStderrHandler({base::level::Info, logbuf::ReplaceLevel}), f.logFiles.core));
  base::SetDefaultLogger(*f.log);
  f.scannerLog = f.log->with({{"component", "scanner"}});
  f.matcherLog = f.log->with({{"component", "matcher"}});
  f.analysisLog = f.log->with({{"component", "analysis"}});
  f.transcoderLog = f.log->with({{"component", "transcoder"}});
  f.spawner.emplace();
  f.tools.emplace(*f.spawner, *f.analysisLog);
}

// Signals, and the stack dump on SIGUSR1.
void RunServer::startSignals() {
  Foundation& f = foundation;
  f.signals.Start(f.runCtx);
  tasks.Spawn("stack dump", [this, &f](const base::Context& ctx, TaskState& self) {
    dumpStacksOnSignal(ctx, *f.log, f.cfg->LogsDir(), f.signals.DumpRequests(), tasks, self, f.mainThread);
  });
}

// A claim token in the environment claims an unclaimed server on its first start; a failure
// leaves it running unclaimed.
void RunServer::firstBootClaim() {
  Foundation& f = foundation;
  std::string token = envText("ORVO_CLAIM_TOKEN");
  if (token.empty() || f.cfg->Claimed()) return;
  if (auto r = doClaim(f.runCtx.withTimeout(FirstBootClaimLimit), *f.log, *f.cfg, f.id, token, envText("ORVO_NAME"));
      !r)
    f.log->error("first-boot claim failed — running unclaimed", {base::Err(r.error())});
}

// The databases, the store over them and their WAL watchers.
base::Result<void> RunServer::openDatabases() {
  Foundation& f = foundation;
  auto dbs = db::OpenWithLogger(f.cfg->DBPath(), f.cfg->StatsDBPath(), &*f.log);
  if (!dbs) return base::Fail(dbs.error());
  f.databases.dbs = *dbs;
  f.st.emplace(dbs->catalogue, dbs->stats);
  f.prefs.emplace(*f.st);
  tasks.Spawn("WAL watcher orvo.db", [&f](const base::Context& ctx, TaskState&) {
    db::WatchWALSize(ctx, f.cfg->DBPath(), f.log->with({{"db", "orvo.db"}}));
  });
  tasks.Spawn("WAL watcher stats.db", [&f](const base::Context& ctx, TaskState&) {
    db::WatchWALSize(ctx, f.cfg->StatsDBPath(), f.log->with({{"db", "stats.db"}}));
  });
  f.st->setWatchDirty([&f] { f.watchStateWake.notify(); });
  return {};
}

// The event bus (log lines are published from here on), the log level following the
// preferences, and the legacy server name.
void RunServer::startBusAndLogLevel() {
  Foundation& f = foundation;
  f.bus = std::make_shared<events::Bus>();
  f.logFiles.core->AttachBus(f.bus);
  f.logLevel = followLogLevel(f.runCtx, *f.logFiles.core, *f.st, *f.bus);
  migrateFriendlyName(f.runCtx, *f.cfg, *f.st, *f.log);
  tasks.Spawn("log level", [&f](const base::Context& ctx, TaskState&) { f.logLevel->Run(ctx); });
}

// The token Verifier: key-set cache file, grants-sync requests and the claimed gate. Its key-set
// refresh, which runs claimed or not, starts once the server serves (startBackground).
void RunServer::startVerifier() {
  Foundation& f = foundation;
  f.verifier.emplace(
      f.id, *f.st, f.cfg->cloud.apiURL, base::JoinPath(f.cfg->CacheDir(), "jwks.json"), *f.log,
      [&f] { f.grantsSyncWake.notify(); }, f.cfg->cloud.tokenIssuer);
  f.verifier->SetClaimedFn([&f] { return f.cfg->Claimed(); });
}

// The metadata Matcher when a metadata URL is configured, the scanner with its hooks, and the
// metadata side over both.
void RunServer::buildScanner() {
  Foundation& f = foundation;
  Library& lib = library;
  if (!f.cfg->metadata.url.empty()) lib.matcher.emplace(std::string(Stamp().version), *f.matcherLog, f.callIDs);
  lib.scan.emplace(scanner::Deps{.Store = *f.st,
                                 .Tools = *f.tools,
                                 .Prefs = *f.prefs,
                                 .ServerID = f.id.serverID,
                                 .FfprobePath = f.ffprobePath,
                                 .FfmpegPath = f.ffmpegPath,
                                 .AssetsDir = f.cfg->AssetsDir(),
                                 .CacheDir = f.cfg->CacheDir(),
                                 .DataDir = f.cfg->dataDir,
                                 .Log = *f.scannerLog});
  lib.metadata.emplace(scanner::MetadataDeps{.Scanner = *lib.scan,
                                             .Matcher = lib.matcher ? &*lib.matcher : nullptr,
                                             .Log = *f.matcherLog,
                                             .DefaultChain = f.cfg->MetadataChain({"tmdb"})});
  lib.scan->setMetadata(&*lib.metadata);
  scanner::Hooks& hooks = lib.scan->hooks();
  hooks.OnProgress = scanner::CoalesceProgress(ScanProgressInterval, scanProgressHook(*f.bus));
  hooks.OnItemEvent = scanItemEventHook(*f.bus);
  hooks.OnRefreshStatus = refreshStatusHook(*f.bus);
}

// The listening port: a manual public port when the preferences ask for one, else the base port.
// Connections wait in the backlog from here until the sniffer accepts.
base::Result<void> RunServer::bindListener() {
  Foundation& f = foundation;
  Listening& l = listening;
  int64_t basePort = f.cfg->server.port;
  int64_t wantPort = store::EffectiveListenPort(f.runCtx, *f.st, basePort);
  auto bound = listener::TCPListener::Listen("0.0.0.0", int(wantPort));
  if (!bound && wantPort != basePort) {
    f.log->warn("manual public port can't be bound — falling back to the base port",
                {{"port", wantPort}, {"base", basePort}, base::Err(bound.error())});
    bound = listener::TCPListener::Listen("0.0.0.0", int(basePort));
  }
  if (!bound) return base::Fail(bound.error());
  l.listenAddr = bound->Addr();
  l.boundPort = bound->Port();
  l.tcp.emplace(std::move(*bound));
  l.chan.emplace(l.listenAddr);
  return {};
}

// The client profiles: the built-in ones and the owner's files; a broken file stops the start.
base::Result<void> RunServer::loadProfiles() {
  auto reg = decision::LoadRegistry(base::JoinPath(foundation.cfg->dataDir, "profiles"));
  if (!reg) return base::Fail(reg.error());
  playback.profiles.emplace(std::move(*reg));
  return {};
}

// Leftovers of an earlier run: orphaned managed-subtitle folders and diagnostics downloads.
void RunServer::startChores() {
  Foundation& f = foundation;
  tasks.Spawn("subtitle sweep",
              [&f](const base::Context& ctx, TaskState&) { sweepManagedSubtitles(ctx, *f.cfg, *f.st, *f.log); });
  std::error_code ignored;
  std::filesystem::remove_all(base::JoinPath(f.cfg->CacheDir(), "diag"), ignored);
  tasks.Spawn("memory at rest", [&f](const base::Context& ctx, TaskState&) {
    giveBackMemoryAtRest(ctx, {f.databases.dbs.catalogue.get(), f.databases.dbs.stats.get()});
  });
}

// Local discovery and the network runtime.
void RunServer::startNetwork() {
  Foundation& f = foundation;
  Network& n = network;
  n.adv.emplace(*f.log);
  n.net.emplace(*f.log, *f.cfg, *f.bus, *n.adv,
                networkHooks(f.runCtx, *f.cfg, *f.st, serving.sniffer, listening.deferred), listening.boundPort);
}

// The HTTP server and the port sniffer in front of it, with the network runtime that follows
// the TLS requirement.
base::Result<void> RunServer::startHTTP() {
  Foundation& f = foundation;
  Listening& l = listening;
  Serving& sv = serving;
  listener::ServerOptions httpOpts;
  httpOpts.log = *f.log;
  sv.http.emplace(sv.api->Handler(), httpOpts);
  auto tlsCtx = l.tlsContextMade.get();
  if (!tlsCtx) return base::Fail(tlsCtx.error());
  sv.sniffer.emplace(std::move(*l.tcp), listener::TLSConfig(tlsCtx->release(), SSL_CTX_free), *l.chan);
  l.tcp.reset();
  sv.sniffer->RequireTLS = [&net = *network.net] { return net.RequireTLS(); };
  sv.sniffer->Log = *f.log;
  // Known before the first connection is routed: connections wait in the backlog since the bind.
  network.net->ReadTLSRequirement();
  tasks.OnStop([&sv] { sv.sniffer->Close(); });
  tasks.Spawn("network runtime", [&net = *network.net](const base::Context& ctx, TaskState&) { net.Run(ctx); });
  tasks.Spawn("port sniffer", [&sv](const base::Context&, TaskState&) { sv.serveErrors.Put(sv.sniffer->Serve()); });
  return {};
}

// A stored credential activates the claimed-state runtime; its failure ends the start-up.
base::Result<void> RunServer::announceClaim() {
  Foundation& f = foundation;
  if (auto cred = f.cfg->ClaimedCredential()) {
    f.log->info("server is claimed", {{"serverHash", cred->serverHash}, {"zone", cred->directZone}});
    if (auto r = activateClaimedRuntime(network, *cred); !r) return r;
  } else {
    f.log->info("server is UNCLAIMED — open the setup wizard to claim it",
                {{"url", "http://<this-machine>:" + std::to_string(listening.boundPort) + "/setup"}});
  }
  return {};
}

void RunServer::startServing() {
  Serving& sv = serving;
  tasks.OnStop([&sv] { sv.http->Close(); });
  tasks.Spawn("HTTP server", [this, &sv](const base::Context&, TaskState&) {
    foundation.log->info("Listening on " + listening.listenAddr);
    sv.serveErrors.Put(sv.http->Serve(*listening.chan));
  });
}

// Background work that nothing of the start waits for, begun a moment after the server serves:
// the first key-set fetch loads the outgoing HTTP client, some twenty-five shared libraries, and
// while the loader maps them no thread of the process can start; the inventory check runs ffmpeg
// several times, each start of which keeps a core busy. Run beside the first requests, either
// slowed them by tens of milliseconds.
void RunServer::startBackground() {
  tasks.Spawn("JWKS refresh", [&verifier = *foundation.verifier](const base::Context& ctx, TaskState&) {
    if (ctx.sleep(BackgroundDelay)) verifier.RunJWKSRefresh(ctx);
  });
  tasks.Spawn("ffmpeg inventory check", [&tm = *playback.transcoder](const base::Context& ctx, TaskState&) {
    if (ctx.sleep(BackgroundDelay)) tm.ConfirmKept(ctx);
  });
}

}  // namespace orvo::cmd
