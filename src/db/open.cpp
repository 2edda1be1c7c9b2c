/*
 * Opens each database file through a pool, migrates it under a file lock and hands the pool back
 * only when that has succeeded. OpenWithLogger does this for the catalogue and then for the
 * statistics file, so its caller gets both pools or an error. The checkpoint and the WAL watcher
 * serve the time after opening: the one runs a statement through a pool, the other only reads a
 * file size and never touches the database.
 */
#include "db/open.h"

#include <fmt/format.h>

#include <system_error>

#include "base/file_lock.h"

namespace orvo::db {

namespace {

constexpr std::string_view runnerPrefix = "migrate: ";

// The result is a view into the caller's text and must not outlive it. The cast matters because
// isspace is undefined for negative values, which plain char can give for bytes above 127.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Turns the runner's reports into lines of the server's log.
MigrationReporter ReportTo(const base::Logger& logger, std::string base) {
  // The closure holds its own logger object and file name, so it does not refer back to the
  // arguments of this call.
  return [logger, base = std::move(base)](std::string_view report) {
    std::string_view text = TrimSpace(report);
    // "OK   0003_x.sql (2ms)" loses its first three characters here and the rest of the padding in
    // the trim, which leaves "0003_x.sql (2ms)".
    if (text.starts_with("OK ")) {
      logger.Info(fmt::format("Migration applied to '{}': {}", base, TrimSpace(text.substr(3))));
      return;
    }
    // The prefix is taken off and put back below, so a report carries it exactly once whether or
    // not it came with one.
    if (text.starts_with(runnerPrefix)) text.remove_prefix(runnerPrefix.size());
    logger.Debug(fmt::format("{}{}", runnerPrefix, text));
  };
}

}  // namespace

base::Result<std::shared_ptr<Pool>> OpenMigrated(const std::filesystem::path& path,
                                                 const std::vector<Migration>& migrations, const base::Logger* logger) {
  // One opener at a time per file, across processes, until it is migrated: a new file's switch
  // to WAL, the version read and every migration (also one that runs outside a transaction)
  // happen under the lock.
  std::filesystem::path lockPath = path;
  lockPath += "-migrate.lock";
  auto lock = base::FileLock::Take(lockPath, true);
  if (!lock) return base::Fail(lock.error().Wrap("open " + path.string()));
  auto pool = Pool::Open(path);
  if (!pool) return base::Fail(pool.error().Wrap("open " + path.string()));
  std::string base = path.filename().string();
  MigrationReporter report;
  if (logger) {
    logger->Debug(
        fmt::format("Database '{}' opened — WAL, busy_timeout 5000 ms, journal_size_limit 64 MB", path.string()));
    report = ReportTo(*logger, base);
  }
  // One connection while migrating: the foreign-key switch of a file that runs outside a
  // transaction must hold for all of its statements.
  (*pool)->SetMaxOpen(1);
  // The lambda gives each failure one exit and ends the life of its connection before the pool is
  // closed or its limit is changed below.
  auto migrated = [&]() -> base::Result<void> {
    auto conn = (*pool)->Conn(base::Context());
    if (!conn) return base::Fail(conn.error());
    if (auto r = MigrateUp(*conn, migrations, report); !r) return r;
    if (logger) {
      // The migrations have succeeded by now, so a failed version read costs only this log line.
      if (auto v = SchemaVersion(*conn)) logger->Info(fmt::format("Database '{}' at schema version {}", base, *v));
    }
    return {};
  }();
  if (!migrated) {
    (*pool)->Close();
    return base::Fail(migrated.error().Wrap("migrate " + path.string()));
  }
  (*pool)->SetMaxOpen(0);
  return *pool;
}

base::Result<Databases> OpenWithLogger(const std::filesystem::path& catalogue, const std::filesystem::path& stats,
                                       const base::Logger* logger) {
  // Both sets of migrations are loaded before either database is opened, so an error in one of
  // them leaves both files untouched.
  auto orvo = EmbeddedMigrations("orvo");
  if (!orvo) return base::Fail(orvo.error());
  auto st = EmbeddedMigrations("stats");
  if (!st) return base::Fail(st.error());
  Databases dbs;
  auto cat = OpenMigrated(catalogue, *orvo, logger);
  if (!cat) return base::Fail(cat.error());
  dbs.catalogue = *cat;
  auto sp = OpenMigrated(stats, *st, logger);
  if (!sp) {
    dbs.catalogue->Close();
    return base::Fail(sp.error());
  }
  dbs.stats = *sp;
  return dbs;
}

base::Result<Databases> Open(const std::filesystem::path& catalogue, const std::filesystem::path& stats) {
  return OpenWithLogger(catalogue, stats, nullptr);
}

base::Result<bool> CheckpointTruncate(const base::Context& ctx, Pool& pool) {
  auto st = pool.Query(ctx, "PRAGMA wal_checkpoint(TRUNCATE)");
  if (!st) return base::Fail(st.error());
  bool busy = false;
  auto r = st->One([&](const Row& row) { busy = row.Int64(0) == 1; });
  if (!r) return base::Fail(r.error());
  return busy;
}

// One threshold serves both directions. From false, 1073741824 bytes gives Large; the same size
// again gives None; a later -1 counts as under and gives BackUnder.
WALState walSizeTransition(bool wasOver, int64_t walBytes) {
  bool over = walBytes >= walWatchBytes;
  if (over == wasOver) return {over, WALLine::None};
  return {over, over ? WALLine::Large : WALLine::BackUnder};
}

void WatchWALSize(const base::Context& ctx, const std::filesystem::path& dbPath, const base::Logger& logger,
                  std::chrono::milliseconds interval) {
  std::filesystem::path wal = dbPath;
  wal += "-wal";
  bool over = false;
  // The wait comes first, so the first check happens one interval after the start.
  while (ctx.Sleep(interval)) {
    std::error_code ec;
    auto size = std::filesystem::file_size(wal, ec);
    // The error_code overload does not throw, so a missing WAL file becomes -1 and the loop goes
    // on.
    int64_t bytes = ec ? -1 : static_cast<int64_t>(size);
    WALState next = walSizeTransition(over, bytes);
    over = next.over;
    if (next.line == WALLine::Large) {
      logger.Warn("WAL is large — a long-running reader is holding it back",
                  {{"walBytes", bytes}, {"path", wal.string()}});
    } else if (next.line == WALLine::BackUnder) {
      logger.Info("WAL back under the watch size", {{"walBytes", bytes}, {"path", wal.string()}});
    }
  }
}

}  // namespace orvo::db
