// The bodies of the maintenance tasks and the file sweeps they are built from. Each body takes
// the run's context and its Env and answers a one-line summary or an error; a body checks the
// context between units of work, so a stop or the closing window ends it early.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "store/housekeeping_store.h"
#include "tasks/task.h"

namespace orvo::tasks {

// --- backup and optimisation (backup.cpp) ---
// Copies orvo.db and stats.db into the backup folder as "orvo-"/"stats-" plus the local date
// (mode 0600, through a ".tmp" file), replacing that day's copies, and keeps three per database.
base::Result<Result> RunBackup(const base::Context& ctx, const Env& env);
// Merges the full-text index, runs PRAGMA optimize, VACUUM and a truncating checkpoint on both.
base::Result<Result> runOptimize(const base::Context& ctx, const Env& env);

// "orvo-YYYY-MM-DD.db" or "stats-YYYY-MM-DD.db".
bool isBackupName(std::string_view name);
// Keeps the three newest backups of each database; answers how many older ones it removed.
int pruneBackups(const std::string& dir);
// Removes ".tmp" files of backup names last written more than 24 h before nowMs.
void removeStaleTmp(const std::string& dir, int64_t nowMs);
// The size of the database file plus its "-wal" file; missing files count 0.
int64_t dbSizeOnDisk(const std::string& path);

// --- cleanup (cleanup.cpp) ---
base::Result<Result> runCleanImageCache(const base::Context& ctx, const Env& env);
base::Result<Result> runCleanBundles(const base::Context& ctx, const Env& env);

// Whether a row with the id still exists; asked right before an orphan is removed, so files of
// an item or part created after the id sets were read survive.
using StillExists = std::function<base::Result<bool>(int64_t id)>;

// Removes the folders of dir named by an id that is neither in ids nor still exists, adding
// their size to bytes; answers how many went. Stops with the context's error when it ends.
base::Result<int> sweepIDDirs(const base::Context& ctx, const std::string& dir, const store::IDSet& ids,
                              const StillExists& exists, int64_t& bytes);
// The same for files whose name before the first "-" is such an id.
base::Result<int> sweepIDFiles(const base::Context& ctx, const std::string& dir, const store::IDSet& ids,
                               const StillExists& exists, int64_t& bytes);
// Removes the files of dir last written at least age before nowMs.
base::Result<int> sweepOldFiles(const base::Context& ctx, const std::string& dir, std::chrono::milliseconds age,
                                int64_t nowMs, int64_t& bytes);
// The total size of the files of a folder tree.
int64_t treeSize(const std::string& dir);

// --- refreshes and analysis batches (refresh.cpp) ---
base::Result<Result> runPeriodicRefresh(const base::Context& ctx, const Env& env);
base::Result<Result> runRefreshLibraries(const base::Context& ctx, const Env& env);
// The body of an analysis task: one backlog batch of the kind, at most limit jobs.
Body runAnalysis(std::string kind, int limit);

}  // namespace orvo::tasks
