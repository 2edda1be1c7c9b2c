// Opening and migrating the catalogue and statistics files, the shutdown checkpoint and the
// background watcher of WAL size.
//
// The run command:
//   auto dbs = db::OpenWithLogger(cfg.DBPath(), cfg.StatsDBPath(), &logger);   // opens + migrates
//   if (!dbs) return fail(dbs.error());
//   store::Store st(dbs->catalogue, dbs->stats);                                // then setWatchDirty
//   tasks.Spawn([&](ctx) { db::WatchWALSize(ctx, cfg.DBPath(), logger.With({{"db", "orvo.db"}})); });
//   tasks.Spawn([&](ctx) { db::WatchWALSize(ctx, cfg.StatsDBPath(), logger.With({{"db", "stats.db"}})); });
//   ... at shutdown:
//   auto cctx = base::Context().WithTimeout(5s);
//   for (auto* p : {dbs->catalogue.get(), dbs->stats.get()})
//     if (auto busy = db::CheckpointTruncate(cctx, *p); !busy || *busy) logger.Debug("WAL fold-in deferred", ...);
//   dbs->catalogue->close(); dbs->stats->close();
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "db/db.h"
#include "db/migrate.h"

namespace orvo::db {

// The pools of both files.
struct Databases {
  std::shared_ptr<Pool> catalogue;  // orvo.db
  std::shared_ptr<Pool> stats;      // stats.db
};

// Opens and migrates the catalogue (built-in folder "orvo"), then the statistics file
// ("stats"). When the second fails the first is closed. logger may be null.
base::Result<Databases> OpenWithLogger(const std::filesystem::path& catalogue, const std::filesystem::path& stats,
                                       const base::Logger* logger);
// The same without logging (the dev-scan command).
base::Result<Databases> Open(const std::filesystem::path& catalogue, const std::filesystem::path& stats);

// Opens one file and brings it to the newest version of the given migrations: fails with
// "open <path>: <cause>" or "migrate <path>: <cause>" and closes the pool. logger may be null.
base::Result<std::shared_ptr<Pool>> OpenMigrated(const std::filesystem::path& path,
                                                 const std::vector<Migration>& migrations, const base::Logger* logger);

// Runs "PRAGMA wal_checkpoint(TRUNCATE)" once; answers whether SQLite reported it busy.
base::Result<bool> CheckpointTruncate(const base::Context& ctx, Pool& pool);

// The WAL size at which the watcher warns (1 GiB).
inline constexpr int64_t walWatchBytes = 1073741824;

enum class WALLine { None, Large, BackUnder };
struct WALState {
  bool over = false;
  WALLine line = WALLine::None;
};
// The watcher's rule: the new state for a WAL of walBytes (-1 when unreadable) and the line due.
WALState walSizeTransition(bool wasOver, int64_t walBytes);

// Background task: every interval until ctx ends, checks the size of "<dbPath>-wal" and logs
// the transitions of walSizeTransition.
void WatchWALSize(const base::Context& ctx, const std::filesystem::path& dbPath, const base::Logger& logger,
                  std::chrono::milliseconds interval = std::chrono::seconds(60));

}  // namespace orvo::db
