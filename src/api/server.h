// The API server: built once from the long-lived service objects, it gives the HTTP server one
// handler that runs every request through the middleware, the router and the route table.
#pragma once

#include <atomic>
#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/admin_hooks.h"
#include "api/answers.h"
#include "api/artwork.h"
#include "api/caller.h"
#include "api/events_inputs.h"
#include "api/item_jobs.h"
#include "api/item_lookup.h"
#include "api/lan.h"
#include "api/library_jobs.h"
#include "api/net_status.h"
#include "api/secret_seal.h"
#include "api/setup_secrets.h"
#include "api/store_areas.h"
#include "base/context.h"
#include "base/error.h"
#include "base/kept_files.h"
#include "base/log.h"
#include "listener/http.h"
#include "prefs/reader.h"
#include "problem/problem.h"
#include "store/allowed_libs.h"

namespace orvo::config {
class Config;
}
namespace orvo::identity {
struct Identity;
}
namespace orvo::store {
class Store;
}
namespace orvo::events {
class Bus;
}
namespace orvo::auth {
class Verifier;
struct Principal;
}  // namespace orvo::auth
namespace orvo::logbuf {
class Core;
}
namespace orvo::nowplaying {
class Registry;
}
namespace orvo::decision {
class Registry;
}
namespace orvo::analysis {
class Service;
}
namespace orvo::setup {
class Claimer;
class Pages;
}  // namespace orvo::setup
namespace orvo::opensubtitles {
class Client;
struct Account;
}  // namespace orvo::opensubtitles
namespace orvo::scanqueue {
class Queue;
}
namespace orvo::scanner {
class Refresher;
}
namespace orvo::sysmon {
class Monitor;
}
namespace orvo::tasks {
class Runner;
}
namespace orvo::transcode {
class Manager;
}

namespace orvo::api {

class AnalysisImageRoutes;
class AnalysisRoutes;
class CatalogueRoutes;
class DashboardRoutes;
class DiagRoutes;
class EventsRoutes;
class HlsRoutes;
class ItemAdminRoutes;
class LibraryRoutes;
class NetworkRoutes;
class NowPlayingHooks;
class PartFiles;
class PlaybackRoutes;
class PrefsRoutes;
class ProgressRoutes;
class SetupPageRoutes;
class SetupRoutes;
class ShuffleAhead;
class SubtitleRoutes;
class SubtitleVTTRoutes;
class TaskRoutes;
class TranscoderAdminRoutes;
class UnclaimRoutes;
class WatchState;

// Build facts; a zero StartedAtMs means the time the server was built.
struct BuildInfo {
  std::string Version;
  std::string Commit;
  std::string BuildDate;
  int64_t StartedAtMs = 0;
};

// The system monitor's byte counter: (key, bytes, LAN flag); key may be empty.
using AccountBytes = std::function<void(std::string_view key, int64_t n, bool lan)>;

// The service objects the server is built from; absent ones leave their routes unregistered.
struct Services {
  config::Config* cfg = nullptr;  // required
  // The files the server keeps in its data directory; absent: those of cfg's.
  const base::KeptFiles* kept = nullptr;
  const identity::Identity* id = nullptr;  // required
  BuildInfo build;
  store::Store* store = nullptr;
  auth::Verifier* verifier = nullptr;
  events::Bus* events = nullptr;
  nowplaying::Registry* nowPlaying = nullptr;
  const decision::Registry* profiles = nullptr;  // absent: decisions for an empty profile
  // Probes a never-probed part before its playback decision; absent: no probe.
  std::function<base::Result<void>(const base::Context& ctx, int64_t partID)> analyzePart;
  TranscodeSessions sessions;
  NetStatus net;
  AccountBytes mon;
  LibraryJobs jobs;  // the scan queue, scanner and folder watcher as library administration needs them
  transcode::Manager* tm = nullptr;
  analysis::Service* analysis = nullptr;
  // Stops the maintenance runner's analysis tasks and names the ones it stopped; may be absent.
  std::function<std::vector<std::string>(const base::Context&)> stopAnalysisTasks;
  setup::Claimer* claimer = nullptr;    // the setup calls and unclaim need it
  const setup::Pages* pages = nullptr;  // the setup and landing pages; required
  // What the events socket's snapshot reads; each may be absent.
  scanqueue::Queue* scanQueue = nullptr;
  scanner::Refresher* refresher = nullptr;
  AnalysisProgressFn analysisProgress;
  EventsTiming eventsTiming;
  // The dashboard's sources; each may be absent.
  sysmon::Monitor* monitor = nullptr;
  logbuf::Core* logCore = nullptr;
  ItemJobs items;                   // the scan queue and scanner as item administration needs them
  tasks::Runner* tasks = nullptr;   // absent: no task routes
  DiskQuery disk;                   // the report's disk usage; statvfs when absent
  std::optional<base::Logger> log;  // the process logger when absent
};

// Who may call a route.
enum class Access : uint8_t {
  Public,
  Setup,
  TokenPart,
  TokenAssets,
  TokenPartOrAssets,
  TokenSession,
  TokenDiag,
  BodyToken,
  Socket,
  Bearer,
  Owner,
};

// How a route's body bytes are counted for the monitor.
enum class Bytes : uint8_t { None, Totals, PartKey, SessionKey };

// One row of the route table as tests and diagnostics see it.
struct RouteInfo {
  std::string_view method;
  std::string_view path;
  Access access;
  Bytes bytes;
  bool registered;  // its group is built and the server can check its access
};

// The stored outcome of the latest OpenSubtitles login.
struct OSAccountStatus {
  std::string username;
  std::string plan;  // "vip" or "free"; "" after a refused login
  std::string level;
  int64_t allowedDownloads = 0;
  std::string state;      // "ok" or "rejected"
  std::string checkedAt;  // RFC 3339 in UTC
};

class Server {
 public:
  explicit Server(Services s);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The router with the middleware chain and every registered route; called once.
  listener::Handler Handler();
  // The requests whose answer waits on nothing (the health probe), for the listener to answer on
  // its I/O thread: a probe then answers even while every handler thread is busy.
  static bool AnswersAtOnce(std::string_view method, std::string_view target);
  // The route table in its order.
  std::vector<RouteInfo> Routes();

  // The OpenSubtitles credentials (user name, password), the password unsealed: the only
  // place that unseals it, for the OpenSubtitles client alone.
  base::Result<std::pair<std::string, std::string>> OpenSubtitlesCredentials(const base::Context& ctx);
  // The OpenSubtitles client's login observer: stores the verdict as the account status and
  // announces it; none means the provider refused the credentials.
  void RecordOpenSubtitlesLogin(const base::Context& ctx, const std::string& username,
                                const std::optional<opensubtitles::Account>& account);
  // The stored account status; none when there is none or it does not decode.
  base::Result<std::optional<OSAccountStatus>> OpenSubtitlesAccountStatus(const base::Context& ctx);

  // The report "server-info.txt": server facts, settings, libraries, disks and the transcoder,
  // gathered within 3 s of ctx.
  std::string ServerInfoText(const base::Context& ctx) const;
  // Every preference as GET "/v1/prefs" shows it, without the account status.
  base::Result<boost::json::object> PrefsSnapshot(const base::Context& ctx) const;

  // The request's logger (tagged with its id), else the server's.
  base::Logger ReqLog(const listener::Request& r) const;
  // The shared answer to an unexpected failure: 500, or nothing when the client is gone.
  void Internal(listener::ResponseWriter& w, const listener::Request& r, const base::Error& err) const;

  // The principal that the bearer check stored in the request, or null.
  static std::shared_ptr<const auth::Principal> PrincipalOf(const listener::Request& r);
  // Maps an error of the token layer to its problem (401, 403 or 503), with its log line. A 401
  // challenges with the Bearer scheme, naming the token invalid when the request carried one: in
  // its Authorization header or "token" query value, or, told by the caller, elsewhere.
  void WriteAuthError(listener::ResponseWriter& w, const listener::Request& r, const base::Error& err) const;
  void WriteAuthError(listener::ResponseWriter& w, const listener::Request& r, const base::Error& err,
                      bool tokenSent) const;
  // The authentication line, at most once a minute per user and device, on the request's logger.
  void LogAuthenticated(const listener::Request& r, const auth::Principal& p);
  void LogAuthenticated(const base::Logger& log, const auth::Principal& p);

  // The user's allowed libraries from the newest mirrored grant (none = all): ErrForbidden when
  // there is no live grant; a store or decoding error as it comes.
  base::Result<store::AllowedLibs> AllowedOf(const listener::Request& r, std::string_view userID) const;

  // For tests: the pages of random orders without a seed read ahead; null without the catalogue
  // routes.
  ShuffleAhead* ShufflesAhead() const;

  // Wraps a handler so its body bytes reach the monitor (LAN or WAN totals, and the key's
  // counter when keyOf gives one); without a monitor the handler runs unwrapped.
  listener::Handler CountBytesKeyed(listener::Handler h, std::function<std::string(const listener::Request&)> keyOf);

 private:
  // The route's handler bound to its group; empty when the group is not built.
  using Bind = RouteHandler (*)(Server& s);
  // The problem for a path whose parameters do not parse; none when they do.
  using PathCheck = std::optional<problem::Problem> (*)(const listener::Request&);
  struct Route {
    std::string_view method;
    std::string_view path;
    Access access;
    Bytes bytes;
    Bind bind;
    PathCheck shape = nullptr;  // runs before the access check; none: the access class's own parse
  };

  static const std::vector<Route>& routeTable();
  // Builds the OpenSubtitles client with the configured key, the credentials hook and the login
  // observer.
  void buildOpenSubtitles();
  // Whether the server can check the access class: every class but the public and setup ones
  // checks a token, which takes the store and the verifier.
  bool canCheck(Access access) const;
  listener::Handler wrapRoute(const Route& route, RouteHandler handler);
  // The handler M bound to the group that owns it.
  template <auto M>
  static RouteHandler on(Server& s);
  // The route groups; one that is not built registers none of its routes.
  Server* group(Server*) { return this; }
  TaskRoutes* group(TaskRoutes*) const { return taskRoutes_.get(); }
  CatalogueRoutes* group(CatalogueRoutes*) const { return catalogueRoutes_.get(); }
  LibraryRoutes* group(LibraryRoutes*) const { return libraryRoutes_.get(); }
  DiagRoutes* group(DiagRoutes*) const { return diagRoutes_.get(); }
  TranscoderAdminRoutes* group(TranscoderAdminRoutes*) const { return transcoderAdmin_.get(); }
  ItemAdminRoutes* group(ItemAdminRoutes*) const { return itemAdmin_.get(); }
  SubtitleRoutes* group(SubtitleRoutes*) const { return subtitles_.get(); }
  SubtitleVTTRoutes* group(SubtitleVTTRoutes*) const { return subtitleVTT_.get(); }
  AnalysisRoutes* group(AnalysisRoutes*) const { return analysisRoutes_.get(); }
  AnalysisImageRoutes* group(AnalysisImageRoutes*) const { return analysisImages_.get(); }
  PlaybackRoutes* group(PlaybackRoutes*) const { return playbackRoutes_.get(); }
  HlsRoutes* group(HlsRoutes*) const { return hlsRoutes_.get(); }
  ProgressRoutes* group(ProgressRoutes*) const { return progressRoutes_.get(); }
  EventsRoutes* group(EventsRoutes*) const { return eventsRoutes_.get(); }
  DashboardRoutes* group(DashboardRoutes*) const { return dashboardRoutes_.get(); }
  SetupPageRoutes* group(SetupPageRoutes*) const { return setupPages_.get(); }
  SetupRoutes* group(SetupRoutes*) const { return setupRoutes_.get(); }
  UnclaimRoutes* group(UnclaimRoutes*) const { return unclaimRoutes_.get(); }
  PrefsRoutes* group(PrefsRoutes*) const { return prefsRoutes_.get(); }
  NetworkRoutes* group(NetworkRoutes*) const { return networkRoutes_.get(); }

  // The group checks of bearer and owner routes.
  listener::Handler requireAuth(listener::Handler next);
  static listener::Handler requireOwner(listener::Handler next);
  // Enforces the token, setup and local-only classes of a route (after the bearer and owner
  // checks) and gives what it resolved; none after answering the refusal.
  std::optional<Caller> resolveCaller(Access access, Bytes bytes, listener::Request& r,
                                      listener::ResponseWriter& w) const;
  // The query token's part, assets or diagnostics user, and the part or session of the path. With
  // Bytes::PartKey a part token's user keys the byte count ("p:<user>:<part>").
  std::optional<Caller> partCaller(Access access, Bytes bytes, listener::Request& r, listener::ResponseWriter& w) const;
  std::optional<Caller> assetsCaller(listener::Request& r, listener::ResponseWriter& w) const;
  // The user of a verified query token with the user's allowed libraries; none after answering
  // the token or grant failure.
  std::optional<Caller> grantedCaller(listener::Request& r, listener::ResponseWriter& w,
                                      base::Result<std::string> user) const;
  std::optional<Caller> sessionCaller(listener::Request& r, listener::ResponseWriter& w) const;
  std::optional<Caller> diagCaller(listener::Request& r, listener::ResponseWriter& w) const;
  // The accounting key of session files ("s:<session>").
  static std::string sessionByteKey(const listener::Request& r);

  // Middleware, outermost first.
  listener::Handler requestID(listener::Handler next);
  listener::Handler accessLog(listener::Handler next);
  listener::Handler recoverer(listener::Handler next);
  listener::Handler cors(listener::Handler next);

  int currentPort() const;

  // Handlers.
  void handleHealthz(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  std::string healthzText() const;
  void handleServerIdentity(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleAbout(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleGrantsRefresh(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleAssetToken(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleLocalToken(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);

  config::Config& cfg_;
  const identity::Identity& id_;
  BuildInfo build_;
  // The health answer's body: it says only what the build is, so it is written once.
  std::string healthz_;
  StoreAreas store_;
  // The stored preferences, or their defaults without a store; read afresh at every call.
  std::unique_ptr<const prefs::Reader> prefs_;
  auth::Verifier* verifier_;
  events::Bus* events_;
  nowplaying::Registry* nowPlaying_;
  TranscodeSessions sessions_;
  NetStatus net_;
  LanCheck lan_;
  AccountBytes mon_;
  transcode::Manager* tm_;
  analysis::Service* analysis_;
  setup::Claimer* claimer_;
  logbuf::Core* logCore_;
  DiskQuery disk_;
  base::Logger log_;
  Answers answers_;
  std::optional<ItemLookup> itemLookup_;  // built when there is a store
  SecretSealer sealer_;
  std::unique_ptr<opensubtitles::Client> subs_;  // built when there is a store
  std::string selfHash_;
  std::vector<std::string> origins_;
  const std::chrono::system_clock::time_point processStart_;

  // Shared by the catalogue reads and every other reply that shows items.
  ArtworkMemo artworkMemo_;
  std::atomic<uint64_t> requestCounter_{0};
  std::atomic<int64_t> inFlight_{0};
  // "<user>|<device>" to when its authentication line was last written.
  std::mutex authSeenMu_;
  std::map<std::string, std::chrono::steady_clock::time_point> authSeen_;
  // Shared by the claim and the unclaim.
  SetupSecrets setupSecrets_;
  std::unique_ptr<WatchState> watchState_;            // built when there is a store
  std::unique_ptr<base::KeptFiles> ownKept_;          // when the services name none
  std::unique_ptr<PartFiles> partFiles_;              // built when there is a store
  std::unique_ptr<NowPlayingHooks> nowPlayingHooks_;  // built when there are a registry, a store and a bus

  // The route groups, last so they go before anything they were built with.
  std::unique_ptr<DiagRoutes> diagRoutes_;                  // built when there are a store and a verifier
  std::unique_ptr<TaskRoutes> taskRoutes_;                  // built when there is a task runner
  std::unique_ptr<CatalogueRoutes> catalogueRoutes_;        // built when there are a store and a verifier
  std::unique_ptr<LibraryRoutes> libraryRoutes_;            // built when there are a store and a verifier
  std::unique_ptr<TranscoderAdminRoutes> transcoderAdmin_;  // built when the sessions are administrable
  std::unique_ptr<ItemAdminRoutes> itemAdmin_;              // built when there are a store and a verifier
  std::unique_ptr<SubtitleRoutes> subtitles_;               // built when there are a store and a verifier
  std::unique_ptr<SubtitleVTTRoutes> subtitleVTT_;          // built with a store, a verifier and a transcoder
  std::unique_ptr<AnalysisRoutes> analysisRoutes_;          // built when there are a store and a verifier
  std::unique_ptr<AnalysisImageRoutes> analysisImages_;     // built with a store, a verifier and a transcoder
  std::unique_ptr<PlaybackRoutes> playbackRoutes_;          // built when there are a store and a verifier
  std::unique_ptr<HlsRoutes> hlsRoutes_;                    // built when the transcoder is there too
  std::unique_ptr<ProgressRoutes> progressRoutes_;          // built when there are a store and a verifier
  std::unique_ptr<EventsRoutes> eventsRoutes_;              // built when there are a store and a verifier
  std::unique_ptr<DashboardRoutes> dashboardRoutes_;        // built when there are a store and a verifier
  std::unique_ptr<SetupPageRoutes> setupPages_;             // always built
  std::unique_ptr<SetupRoutes> setupRoutes_;                // built when there is a claimer
  std::unique_ptr<UnclaimRoutes> unclaimRoutes_;            // built when there are a store and a verifier
  std::unique_ptr<PrefsRoutes> prefsRoutes_;                // built when there are a store and a verifier
  std::unique_ptr<NetworkRoutes> networkRoutes_;            // built when there are a store and a verifier
};

}  // namespace orvo::api
