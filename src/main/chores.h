// Small duties of the run command that belong to no service object: the log level that follows
// the preferences, the move of the legacy server-name preference, the sweep of orphaned
// managed-subtitle folders, the counts kept for browsing and the stack dump on SIGUSR1.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/wake.h"
#include "config/config.h"
#include "events/bus.h"
#include "events/watch.h"
#include "logbuf/core.h"
#include "main/thread_trace.h"

namespace orvo::store {
class CatalogueReads;
class CatalogueWrites;
class ServerStateStore;
}  // namespace orvo::store

namespace orvo::cmd {

// VERBOSE when "verboseLogging" is on, else DEBUG when "debugLogging" is on, else INFO.
int logLevelFromPrefs(const base::Context& ctx, store::ServerStateStore& st);
// Subscribes to "prefs.changed", then sets the core's file and ring levels from the
// preferences (standard error keeps INFO); the watch's Run sets them again on every change.
std::unique_ptr<events::Watch> followLogLevel(const base::Context& ctx, logbuf::Core& core, store::ServerStateStore& st,
                                              events::Bus& bus);

// Moves a legacy "pref:friendlyName" row into config.toml and clears the row.
void migrateFriendlyName(const base::Context& ctx, config::Config& cfg, store::ServerStateStore& st,
                         const base::Logger& log);

// Task body: counts every library's facets at once, then brings the counts up after each tick
// (1 s) in which the catalogue was written, so that neither the first browse after the start
// nor the first after a large scan counts a library while the client waits.
void keepBrowseCounts(const base::Context& ctx, store::CatalogueReads& st, const base::Logger& log);

// Task body: removes the folders of assets/subtitles named by a part id that the catalogue does
// not hold; ends by itself.
void sweepManagedSubtitles(const base::Context& ctx, const config::Config& cfg, store::CatalogueWrites& st,
                           const base::Logger& log);

// The size at which a stack dump is cut.
inline constexpr std::size_t StackDumpLimit = 4194304;

// The dump text: every background task with its state and how long it has been in it, then the
// backtrace of the run command's own thread (mainTrace, as ThreadTrace::Capture gives it).
std::string stackDumpText(const std::vector<base::TaskInfo>& tasks, std::string_view mainTrace);

// Task body: on each request (SIGUSR1) writes a dump into logsDir, logs it at WARN and copies
// it to standard error, until ctx ends.
void dumpStacksOnSignal(const base::Context& ctx, const base::Logger& log, const std::string& logsDir,
                        base::Wake& requests, const base::Tasks& tasks, base::TaskState& self, ThreadTrace& mainThread);

// Writes "stackdump-YYYYMMDD-HHMMSS.txt" (UTC, mode 0600) into logsDir and keeps the newest
// three dumps; answers the path, or "" when logsDir is empty or the write failed.
std::string writeStackDump(const std::string& logsDir, std::string_view dump);

}  // namespace orvo::cmd
