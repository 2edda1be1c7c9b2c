#include "main/run.h"

#include <malloc.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "base/paths.h"
#include "main/analysis_service.h"
#include "main/api_server.h"
#include "main/chores.h"
#include "main/claim_service.h"
#include "main/claimed_runtime.h"
#include "main/data_lock.h"
#include "main/maintenance.h"
#include "main/memory_rest.h"
#include "main/now_playing.h"
#include "main/run_server.h"
#include "main/tls_context.h"
#include "main/transcoder.h"

namespace orvo::cmd {

namespace {

using namespace std::chrono_literals;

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

// The client profiles: the built-in ones and the owner's files; a broken file stops the start.
base::Result<void> loadProfiles(const Foundation& f, Playback& p) {
  auto reg = decision::LoadRegistry(base::JoinPath(f.cfg->dataDir, "profiles"));
  if (!reg) return base::Fail(reg.error());
  p.profiles.emplace(std::move(*reg));
  return {};
}

// Leftovers of an earlier run (orphaned managed-subtitle folders and diagnostics downloads), the
// counts kept for browsing, and memory given back at rest.
void startChores(Foundation& f, Tasks& tasks) {
  tasks.Spawn("subtitle sweep",
              [&f](const base::Context& ctx, TaskState&) { sweepManagedSubtitles(ctx, *f.cfg, *f.st, *f.log); });
  std::error_code ignored;
  std::filesystem::remove_all(base::JoinPath(f.cfg->CacheDir(), "diag"), ignored);
  tasks.Spawn("browse counts", [&f](const base::Context& ctx, TaskState&) { keepBrowseCounts(ctx, *f.st, *f.log); });
  tasks.Spawn("memory at rest", [&f](const base::Context& ctx, TaskState&) {
    giveBackMemoryAtRest(ctx, {f.databases.dbs.catalogue.get(), f.databases.dbs.stats.get()});
  });
}

// A stored credential activates the claimed-state runtime; its failure ends the start-up.
base::Result<void> announceClaim(const Foundation& f, const Listening& l, Network& n) {
  if (auto cred = f.cfg->ClaimedCredential()) {
    f.log->Info("server is claimed", {{"serverHash", cred->serverHash}, {"zone", cred->directZone}});
    if (auto r = activateClaimedRuntime(n, *cred); !r) return r;
  } else {
    f.log->Info("server is UNCLAIMED — open the setup wizard to claim it",
                {{"url", "http://<this-machine>:" + std::to_string(l.boundPort) + "/setup"}});
  }
  return {};
}

// Background work that nothing of the start waits for, begun a moment after the server serves:
// the first key-set fetch loads the outgoing HTTP client, some twenty-five shared libraries, and
// while the loader maps them no thread of the process can start; the inventory check runs ffmpeg
// several times, each start of which keeps a core busy. Run beside the first requests, either
// slowed them by tens of milliseconds.
void startBackground(Foundation& f, Playback& p, Tasks& tasks) {
  tasks.Spawn("JWKS refresh", [&verifier = *f.verifier](const base::Context& ctx, TaskState&) {
    if (ctx.Sleep(BackgroundDelay)) verifier.RunJWKSRefresh(ctx);
  });
  tasks.Spawn("ffmpeg inventory check", [&tm = *p.transcoder](const base::Context& ctx, TaskState&) {
    if (ctx.Sleep(BackgroundDelay)) tm.ConfirmKept(ctx);
  });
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
  if (auto r = server.Start(log, startedAtMs); !r) return r;
  return server.Serve();
}

// Start-up in the order of its phases; each phase sees what the ones before it built.
base::Result<void> RunServer::Start(const base::Logger& commandLog, int64_t startedAtMs) {
  Foundation& f = foundation;
  startLogging(f, commandLog);
  startProbes(f);
  startTLSContext(listening);
  startSignals(f, tasks);
  firstBootClaim(f);
  if (auto r = openDatabases(f, tasks); !r) return r;
  startBusAndLogLevel(f, tasks);
  startVerifier(f);
  buildScanner(f, library);
  if (auto r = bindListener(f, listening); !r) return r;
  buildClaimedRuntime(f, listening, network);
  if (auto r = buildClaimService(f, network); !r) return r;
  startScanServices(f, library, playback.analysis, tasks);
  if (auto r = loadProfiles(f, playback); !r) return r;
  startTranscoder(f, playback, tasks);
  startAnalysis(f, playback, tasks);
  startChores(f, tasks);
  // Seam: the now-playing Registry.
  buildNowPlaying(playback);
  startOperations(f, ops, tasks);
  startMaintenance(f, library, playback.analysis, maintenance, tasks);
  startNetwork(f, listening, network, serving.sniffer);
  serving.api = buildAPIServer(f, library, ops, *maintenance, listening, playback, network, startedAtMs);
  // Seam: the now-playing sweeper.
  startNowPlayingSweeper(playback, tasks);
  if (auto r = startHTTP(f, listening, network, serving, tasks); !r) return r;
  if (auto r = announceClaim(f, listening, network); !r) return r;
  startServing(f, listening, serving, tasks);
  startBackground(f, playback, tasks);
  return {};
}

}  // namespace orvo::cmd
