// What the run command builds and owns for the life of the process, in build order. Members are
// destroyed in reverse: the tasks end first (the run context is cancelled and every task
// joined), then the objects they used, the databases, the signal capture and the log files.
#pragma once

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/server.h"
#include "auth/verifier.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/wake.h"
#include "claimed/runtime.h"
#include "config/config.h"
#include "db/open.h"
#include "decision/registry.h"
#include "discovery/advertiser.h"
#include "discovery/network_runtime.h"
#include "events/bus.h"
#include "events/watch.h"
#include "httplog/curl_transport.h"
#include "httplog/transport.h"
#include "identity/identity.h"
#include "listener/chan_listener.h"
#include "listener/http_server.h"
#include "listener/sniffer.h"
#include "logbuf/core.h"
#include "main/analysis_service.h"
#include "main/commands.h"
#include "main/operations.h"
#include "main/scan_services.h"
#include "main/signals.h"
#include "main/thread_trace.h"
#include "nowplaying/registry.h"
#include "provider/matcher.h"
#include "scanner/metadata.h"
#include "scanner/scanner.h"
#include "setup/claimer.h"
#include "setup/pages.h"
#include "store/prefs.h"
#include "store/store.h"
#include "tasks/runner.h"
#include "tlsmgr/deferred.h"
#include "toolrun/process.h"
#include "toolrun/runner.h"
#include "transcode/manager.h"

namespace orvo::cmd {

// The run's background tasks, by the short names its wiring uses.
using base::Tasks;
using base::TaskState;

// The final results of the serving tasks (the sniffer's accept loop and the HTTP server), with
// room for both so that neither waits once nobody reads.
class ServeErrors {
 public:
  void Put(base::Result<void> r);
  // The first result, or none when ctx ended first.
  std::optional<base::Result<void>> Wait(const base::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<base::Result<void>> results_;
};

// The log files stay open until everything else is gone; then the command logger is the
// process logger again, so nothing reopens them.
struct LogFiles {
  std::shared_ptr<logbuf::Core> core;
  std::optional<base::Logger> previous;
  ~LogFiles();
};

// Both databases are closed after every task that used them has ended.
struct OpenDatabases {
  db::Databases dbs;
  ~OpenDatabases();
};

struct RunServer {
  explicit RunServer(Loaded loaded) : cfg(std::move(loaded.cfg)), id(std::move(loaded.id)) {}

  // Start-up up to serving; on failure the objects built so far are torn down by destruction.
  base::Result<void> start(const base::Logger& commandLog, int64_t startedAtMs);
  // Serves until a signal (then drains and folds the WAL in) or a serving task fails.
  base::Result<void> serve();

  // The start-up phases, in the order start() runs them.
  void startLogging(const base::Logger& commandLog);
  // Starts the transcoder's probes of ffmpeg and the hardware, which the rest of the start-up
  // overlaps; startTranscoder takes their result.
  void startProbes();
  void startSignals();
  void firstBootClaim();
  base::Result<void> openDatabases();
  void startBusAndLogLevel();
  void startVerifier();
  void buildScanner();
  base::Result<void> bindListener();
  base::Result<void> loadProfiles();
  // Builds the transcode manager with what the start-up probes found (ffmpeg's features, then
  // the hardware devices), sweeps leftover session folders and starts its loop. Never fails:
  // what does not work is left out, with a log line.
  void startTranscoder();
  void startChores();
  void startNetwork();
  base::Result<void> startHTTP();
  base::Result<void> announceClaim();
  void startServing();
  void startBackground();

  std::unique_ptr<config::Config> cfg;
  identity::Identity id;
  LogFiles logFiles;
  std::optional<base::Logger> log;  // the process logger
  std::optional<base::Logger> scannerLog, matcherLog, analysisLog, transcoderLog;
  // The one forking thread of the media tools, and their runner (job lines without a logger of
  // their own go to the analysis log); both outlive every task that runs a tool.
  std::optional<toolrun::Spawner> spawner;
  std::optional<toolrun::Runner> tools;
  base::Context runCtx = base::Context().withCancel();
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
  httplog::CallIDs callIDs;                  // numbers the "[HCl#…]" lines of every outgoing call
  std::optional<provider::Matcher> matcher;  // absent without a metadata URL: matching is off
  std::optional<scanner::Scanner> scan;
  std::optional<scanner::Metadata> metadata;  // matching, refreshes and Fix Match over scan
  ScanServices scans;                         // the scan queue, the refresh workers and the folder watcher
  Operations ops;                             // outlives the HTTP server, whose handlers feed the monitor
  std::optional<tasks::Runner> maintenance;
  std::optional<listener::TCPListener> tcp;  // handed to the sniffer
  std::string listenAddr;
  int boundPort = 0;
  std::optional<listener::ChanListener> chan;
  tlsmgr::Deferred deferred;
  std::future<base::Result<tlsmgr::SslCtxPtr>> tlsContextMade;  // until startHTTP takes it
  std::optional<decision::Registry> profiles;
  std::optional<transcode::Manager> transcoder;
  AnalysisServices analysis;  // the analysis service, with the transcoder's hooks
  std::optional<nowplaying::Registry> nowPlaying;
  std::optional<discovery::Advertiser> adv;
  std::optional<discovery::NetworkRuntime> net;
  // The cloud loops of a claimed server, over their own pool of connections.
  httplog::CurlTransport cloudTransport;
  std::unique_ptr<claimed::Runtime> claimedRuntime;
  // The setup pages and the claim state machine over the runtime.
  std::unique_ptr<setup::Pages> pages;
  std::unique_ptr<setup::Claimer> claimer;
  std::unique_ptr<api::Server> api;
  std::optional<listener::HTTPServer> http;
  std::optional<listener::Sniffer> sniffer;
  ServeErrors serveErrors;
  Tasks tasks{runCtx};  // last: stopped and joined before anything above goes
};

}  // namespace orvo::cmd
