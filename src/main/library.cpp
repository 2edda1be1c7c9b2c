/*
 * Builds the scanner and the metadata side over it from what the foundation holds, and ties their
 * events to the bus. The scanner comes first because the metadata side needs it. The store, tool
 * runner, preferences, loggers and bus are dereferenced here, so they must be filled before the
 * call.
 */
#include "main/library.h"

#include "main/build_stamp.h"
#include "main/foundation.h"
#include "main/scan_hooks.h"
#include "scanner/coalesce.h"

namespace orvo::cmd {

namespace {

using namespace std::chrono_literals;

constexpr auto ScanProgressInterval = 250ms;

}  // namespace

void buildScanner(Foundation& f, Library& lib) {
  // Without a URL the optional stays empty and the metadata side below gets a null matcher.
  if (!f.cfg->metadata.url.empty()) lib.matcher.emplace(std::string(Stamp().version), *f.matcherLog, f.callIDs);
  lib.scan.emplace(scanner::Deps{.Store = *f.st,
                                 .Tools = *f.tools,
                                 .Prefs = *f.prefs,
                                 .ServerID = f.id.serverID,
                                 .FfprobePath = f.ffprobePath,
                                 .FfmpegPath = f.ffmpegPath,
                                 .AssetsDir = f.cfg->AssetsDir(),
                                 .CacheDir = f.cfg->CacheDir(),
                                 .Kept = f.kept.get(),
                                 .Log = *f.scannerLog});
  lib.metadata.emplace(scanner::MetadataDeps{.Scanner = *lib.scan,
                                             .Matcher = lib.matcher ? &*lib.matcher : nullptr,
                                             .Log = *f.matcherLog,
                                             .DefaultChain = f.cfg->MetadataChain({"tmdb"})});
  // The two point at each other, so neither may be rebuilt or moved on its own afterwards.
  lib.scan->SetMetadata(&*lib.metadata);
  scanner::Hooks& hooks = lib.scan->Hooks();
  // Progress passes through a coalescer with the 250 ms interval; the other two hooks are set
  // without one.
  hooks.OnProgress = scanner::CoalesceProgress(ScanProgressInterval, scanProgressHook(*f.bus));
  hooks.OnItemEvent = scanItemEventHook(*f.bus);
  hooks.OnRefreshStatus = refreshStatusHook(*f.bus);
}

}  // namespace orvo::cmd
