// What every later phase of the run command stands on, in build order: the configuration and
// identity, the log files and the media tools' runner, the run context, the signals, the
// databases with the store over them, the event bus and the token verifier.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "auth/verifier.h"
#include "base/context.h"
#include "base/kept_files.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/wake.h"
#include "config/config.h"
#include "db/open.h"
#include "events/bus.h"
#include "events/watch.h"
#include "httplog/transport.h"
#include "identity/identity.h"
#include "logbuf/console.h"
#include "logbuf/core.h"
#include "main/commands.h"
#include "main/signals.h"
#include "main/thread_trace.h"
#include "store/prefs.h"
#include "store/store.h"
#include "toolrun/process.h"
#include "toolrun/runner.h"
#include "transcode/startup_probe.h"

namespace orvo::cmd {

// The log files stay open until everything else is gone; then the command logger is the
// process logger again, so nothing reopens them. The console gets its last lines out if it
// takes them soon.
struct LogFiles {
  std::shared_ptr<logbuf::Core> core;
  std::shared_ptr<logbuf::Console> console;
  std::optional<base::Logger> previous;
  ~LogFiles();
};

// Both databases are closed after every task that used them has ended.
struct OpenDatabases {
  db::Databases dbs;
  ~OpenDatabases();
};

struct Foundation {
  explicit Foundation(Loaded loaded)
      : cfg(std::move(loaded.cfg)), id(std::move(loaded.id)), kept(std::make_unique<base::KeptFiles>(cfg->dataDir)) {}

  std::unique_ptr<config::Config> cfg;
  identity::Identity id;
  // The files the server keeps in its data directory, which no library path ever opens.
  std::unique_ptr<base::KeptFiles> kept;
  LogFiles logFiles;
  std::optional<base::Logger> log;  // the process logger
  std::optional<base::Logger> scannerLog, matcherLog, analysisLog, transcoderLog;
  // The one forking thread of the media tools, and their runner (job lines without a logger of
  // their own go to the analysis log); both outlive every task that runs a tool.
  std::optional<toolrun::Spawner> spawner;
  std::optional<toolrun::Runner> tools;
  base::Context runCtx = base::Context().WithCancel();
  std::string ffprobePath, ffmpegPath;
  std::optional<transcode::EarlyProbe> probes;  // until startTranscoder takes their result
  Signals signals;
  ThreadTrace mainThread;  // the stack dump shows where serve() waits
  OpenDatabases databases;
  // Signalled by the store after writes that mark watch state for upload; the claimed-state
  // runtime's uploader waits on it.
  base::Wake watchStateWake;
  std::optional<store::Store> st;
  std::optional<store::StorePrefs> prefs;  // the one preference reader over st
  std::shared_ptr<events::Bus> bus;
  std::unique_ptr<events::Watch> logLevel;  // the log level following the preferences
  // Grants-sync requests of the verifier; the claimed-state runtime's grants loop drains it.
  base::Wake grantsSyncWake;
  std::optional<auth::Verifier> verifier;
  httplog::CallIDs callIDs;  // numbers the "[HCl#…]" lines of every outgoing call
};

// The phases that fill the foundation, in the order the run command runs them.

// Logs: from here on every line goes to standard error, its component file and the ring.
void startLogging(Foundation& f, const base::Logger& commandLog);
// Signals, and the stack dump on SIGUSR1.
void startSignals(Foundation& f, base::Tasks& tasks);
// A claim token in the environment claims an unclaimed server on its first start; a failure
// leaves it running unclaimed.
void firstBootClaim(Foundation& f);
// The databases, the store over them and their WAL watchers.
base::Result<void> openDatabases(Foundation& f, base::Tasks& tasks);
// The event bus (log lines are published from here on), the log level following the
// preferences, and the legacy server name.
void startBusAndLogLevel(Foundation& f, base::Tasks& tasks);
// The token Verifier: key-set cache file, grants-sync requests and the claimed gate. Its key-set
// refresh, which runs claimed or not, starts once the server serves.
void startVerifier(Foundation& f);

}  // namespace orvo::cmd
