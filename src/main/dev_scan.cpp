/*
 * Scans one folder into a library from the command line, without the server. Arguments are checked
 * first, then the data directory is locked, the databases are opened and the library whose first
 * location is the folder is found or created. One Scanner pass follows, and with the refresh flag
 * the queued metadata work is run as well. Everything lives in locals of devScanCmd, so the order
 * of declaration is also the order of lifetimes.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/paths.h"
#include "base/text.h"
#include "db/open.h"
#include "httplog/transport.h"
#include "main/build_stamp.h"
#include "main/commands.h"
#include "main/data_lock.h"
#include "main/flags.h"
#include "main/signals.h"
#include "provider/matcher.h"
#include "scanner/metadata.h"
#include "scanner/refresher.h"
#include "scanner/scanner.h"
#include "store/library.h"
#include "store/prefs.h"
#include "store/store.h"
#include "toolrun/process.h"
#include "toolrun/runner.h"

namespace orvo::cmd {

namespace {

// Joined with "," the list is the default of the providers flag, which parseProviders reads back;
// joined with ", " it serves the error message.
std::string knownList(std::string_view sep) {
  std::string out;
  for (std::string_view p : config::KnownProviders) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The comma-separated names, trimmed, empty pieces dropped, each a known provider; order and
// duplicates kept.
base::Result<std::vector<std::string>> parseProviders(std::string_view text) {
  std::vector<std::string> names;
  for (;;) {
    auto comma = text.find(',');
    // Without a comma the count is npos and substr takes all that is left. For "x, ,y" the pieces
    // are "x", an empty one that is dropped, and "y".
    std::string_view piece = base::TrimSpace(text.substr(0, comma));
    if (!piece.empty()) {
      if (std::find(config::KnownProviders.begin(), config::KnownProviders.end(), piece) ==
          config::KnownProviders.end())
        return base::Fail("dev-scan: unknown provider " + base::Quote(piece) + " (known: " + knownList(", ") + ")");
      names.emplace_back(piece);
    }
    // Tested after the piece is handled, so the last name is not lost. Empty text gives an empty
    // list, not an error.
    if (comma == std::string_view::npos) return names;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

base::Result<void> devScanCmd(const base::Logger& log, std::span<const std::string> args) {
  FlagSet flags("dev-scan");
  std::string path, title, type, providers;
  bool refresh = false;
  flags.String("path", &path, "", "library location to scan");
  flags.String("title", &title, "Dev Library", "library title");
  flags.String("type", &type, "movie", "library type: movie or show");
  flags.String("providers", &providers, knownList(","),
               "metadata sources in priority order, comma-separated (a new library only)");
  flags.Bool("refresh", &refresh, false, "run the metadata refresh worker after the scan (fetches metadata + art)");
  if (auto r = ParseFlags(flags, args); !r) return r;

  // These checks come before load, so a mistyped call neither creates a library nor waits for the
  // lock.
  if (path.empty()) return base::Fail("dev-scan: --path is required");
  if (type != "movie" && type != "show") return base::Fail("dev-scan: --type must be \"movie\" or \"show\"");
  auto names = parseProviders(providers);
  if (!names) return base::Fail(names.error());
  std::error_code ec;
  // Makes a relative path independent of the working directory, since the library keeps it for
  // later runs. The folder need not exist for this step.
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return base::Fail("dev-scan: " + path + ": " + ec.message());

  // Libraries are matched by comparing this text, so the path is cleaned first; another spelling
  // of the same folder would otherwise create a second library.
  std::string location = base::CleanPath(abs.string());

  auto loaded = load(log);
  if (!loaded) return base::Fail(loaded.error());
  auto dataDirLock = LockDataDir(loaded->cfg->dataDir);
  if (!dataDirLock) return base::Fail(dataDirLock.error());
  const config::Config& cfg = *loaded->cfg;
  auto dbs = db::Open(cfg.DBPath(), cfg.StatsDBPath());
  if (!dbs) return base::Fail(dbs.error());
  // Closes both databases on every return below. It is declared after the lock and before the
  // store, so at the end the store goes first, then the databases close, and only then is the
  // directory free for another process.
  struct CloseDatabases {
    db::Databases& d;
    ~CloseDatabases() {
      d.catalogue->Close();
      d.stats->Close();
    }
  } closeDatabases{*dbs};
  store::Store st(dbs->catalogue, dbs->stats);

  // SIGINT and SIGTERM cancel the scan; the signals are blocked before any thread starts.
  Signals::Block();
  Signals signals;
  base::Context ctx = base::Context().WithCancel();
  signals.Start(ctx);

  // A library list that cannot be read counts as empty: the creation below then says what is wrong.
  auto libraries = st.Libraries(ctx);
  std::vector<store::Library> known = libraries ? std::move(*libraries) : std::vector<store::Library>{};
  std::optional<store::Library> library;
  for (store::Library& l : known) {
    // Only the first location counts: a folder that is a library's second location does not match,
    // and a new library is made for it.
    if (!l.Locations.empty() && l.Locations.front() == location) {
      library = std::move(l);
      break;
    }
  }
  // Title, type and providers are used only here. For a folder that already has a library these
  // flags change nothing.
  if (!library) {
    store::CreateLibraryParams p;
    p.Type = type;
    p.Title = title;
    p.Locations = {location};
    p.ProviderChain = cfg.MetadataChain(*names);
    auto made = st.CreateLibrary(ctx, p);
    if (!made) return base::Fail(made.error());
    library = std::move(*made);
    log.Info("library created",
             {{"id", library->ID}, {"path", location}, {"type", type}, {"providers", base::FormatList(*names)}});
  }

  toolrun::Spawner spawner;
  toolrun::Runner tools(spawner, log);
  httplog::CallIDs callIDs;
  std::optional<provider::Matcher> matcher;
  // Without a metadata URL the matcher stays empty: Metadata is then given a null pointer, and the
  // refresh step below is skipped even when asked for.
  if (!cfg.metadata.url.empty()) matcher.emplace(std::string(Stamp().version), log, callIDs);
  store::StorePrefs prefs(st);
  // Handed to the scanner by address, so it must be declared before it.
  const base::KeptFiles kept(cfg.dataDir);
  scanner::Scanner sc(scanner::Deps{.Store = st,
                                    .Tools = tools,
                                    .Prefs = prefs,
                                    .ServerID = loaded->id.serverID,
                                    .FfprobePath = ffTool(cfg.media.ffprobePath, "ffprobe"),
                                    .FfmpegPath = ffTool(cfg.media.ffmpegPath, "ffmpeg"),
                                    .AssetsDir = cfg.AssetsDir(),
                                    .CacheDir = cfg.CacheDir(),
                                    .Kept = &kept,
                                    .Log = log});
  scanner::Metadata metadata(
      {.Scanner = sc, .Matcher = matcher ? &*matcher : nullptr, .DefaultChain = cfg.MetadataChain({"tmdb"})});
  // The scanner and Metadata need each other: Metadata is built over the finished scanner, and the
  // scanner learns its address here, which must happen before Scan.
  sc.SetMetadata(&metadata);

  // The steady clock keeps the duration right when the system time is set during a long scan.
  auto started = std::chrono::steady_clock::now();
  scanner::ScanOutcome scanned = sc.Scan(ctx, *library, "");
  if (scanned.err) return base::Fail(*scanned.err);
  // The outcome holds either an error or the counts, so the counts are read only after the error
  // has been ruled out.
  const scanner::Stats* stats = &*scanned.stats;
  // Rounds to the nearest millisecond: 1234567 microseconds are logged as 1235 ms.
  auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log.Info("scan finished", {{"took", took},
                             {"seen", stats->FilesSeen},
                             {"probed", stats->FilesProbed},
                             {"added", stats->ItemsAdded},
                             {"updated", stats->ItemsUpdate},
                             {"removed", stats->ItemsRemove},
                             {"matched", stats->ItemsMatched}});
  // A refresh asked for without a matcher ends here as a success, with the scan done.
  if (!refresh || !matcher) return {};

  // The queue is drained once, here: nothing else runs, so the gate never holds anything back.
  scanner::Refresher refresher(
      metadata, [] { return scanner::GateState{}; }, log);
  started = std::chrono::steady_clock::now();
  // Runs under the same context as the scan, so SIGINT and SIGTERM cancel this step too.
  if (auto r = refresher.RunPending(ctx); !r) return r;
  took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log.Info("refresh finished", {{"took", took}});
  return {};
}

}  // namespace orvo::cmd
