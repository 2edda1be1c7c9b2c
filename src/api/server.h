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
#include "api/ip.h"
#include "api/item_jobs.h"
#include "api/item_lookup.h"
#include "api/lan.h"
#include "api/library_jobs.h"
#include "api/net_status.h"
#include "api/peer_limit.h"
#include "api/secret_seal.h"
#include "api/setup_secrets.h"
#include "api/store_areas.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/shared_slot.h"
#include "listener/http.h"
#include "prefs/reader.h"
#include "prefs/table.h"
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
struct ItemRow;
struct PartRow;
struct Library;
}  // namespace orvo::store
namespace orvo::events {
class Bus;
struct Event;
}  // namespace orvo::events
namespace orvo::auth {
class Verifier;
struct Principal;
}  // namespace orvo::auth
namespace orvo::logbuf {
class Core;
}
namespace orvo::nowplaying {
class Registry;
struct Entry;
}  // namespace orvo::nowplaying
namespace orvo::decision {
class Registry;
struct Profile;
}  // namespace orvo::decision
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
namespace orvo::logbuf {
class Core;
}
namespace orvo::tasks {
class Runner;
}
namespace orvo::transcode {
class Manager;
class Session;
class VTTExtractor;
struct Info;
}  // namespace orvo::transcode

namespace orvo::api {

namespace ws {
class Socket;
}
class DiagRoutes;
class NetworkRoutes;
class PrefsRoutes;
class SetupPageRoutes;
class SetupRoutes;
class TaskRoutes;
class TranscoderAdminRoutes;
class UnclaimRoutes;

// Build facts; a zero StartedAtMs means the time the server was built.
struct BuildInfo {
  std::string Version;
  std::string Commit;
  std::string BuildDate;
  int64_t StartedAtMs = 0;
};

// The time limits of the events socket; tests shorten them.
struct EventsTiming {
  std::chrono::milliseconds authLimit{5000};    // for the first message
  std::chrono::milliseconds writeLimit{10000};  // per frame
  std::chrono::milliseconds pingInterval{30000};
  std::chrono::milliseconds pongLimit{10000};
};

// The analysis service's last progress payload; an empty object while it is idle.
using AnalysisProgressFn = std::function<boost::json::object()>;

// The system monitor's byte counter: (key, bytes, LAN flag); key may be empty.
using AccountBytes = std::function<void(std::string_view key, int64_t n, bool lan)>;

// The service objects the server is built from; absent ones leave their routes unregistered.
struct Services {
  config::Config* cfg = nullptr;           // required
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

// Which services a route needs.
enum class Needs : uint8_t {
  Always,
  Claimer,
  StoreVerifier,
  StoreVerifierTranscoder,  // the transcode manager itself
};

// How a route's body bytes are counted for the monitor.
enum class Bytes : uint8_t { None, Totals, PartKey, SessionKey };

// One row of the route table as tests and diagnostics see it.
struct RouteInfo {
  std::string_view method;
  std::string_view path;
  Access access;
  Needs needs;
  Bytes bytes;
  bool registered;  // the handler is built and its services are present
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
  // The route table in its order.
  std::vector<RouteInfo> Routes();

  // The OpenSubtitles credentials (user name, password), the password unsealed: the only
  // place that unseals it, for the OpenSubtitles client alone.
  base::Result<std::pair<std::string, std::string>> openSubtitlesCredentials(const base::Context& ctx);
  // The OpenSubtitles client's login observer: stores the verdict as the account status and
  // announces it; none means the provider refused the credentials.
  void recordOpenSubtitlesLogin(const base::Context& ctx, const std::string& username,
                                const std::optional<opensubtitles::Account>& account);
  // The stored account status; none when there is none or it does not decode.
  base::Result<std::optional<OSAccountStatus>> openSubtitlesAccountStatus(const base::Context& ctx);

  // The report "server-info.txt": server facts, settings, libraries, disks and the transcoder,
  // gathered within 3 s of ctx.
  std::string serverInfoText(const base::Context& ctx) const;
  // Every preference as GET "/v1/prefs" shows it, without the account status.
  base::Result<boost::json::object> prefsSnapshot(const base::Context& ctx) const;

  // The LAN or WAN class of requests.
  const LanCheck& Lan() const { return lan_; }

  // The request's logger (tagged with its id), else the server's.
  base::Logger reqLog(const listener::Request& r) const;
  // The shared answer to an unexpected failure: 500, or nothing when the client is gone.
  void internal(listener::ResponseWriter& w, const listener::Request& r, const base::Error& err) const;

  // The principal that the bearer check stored in the request, or null.
  static std::shared_ptr<const auth::Principal> principalOf(const listener::Request& r);
  // Maps an error of the token layer to its problem (401, 403 or 503), with its log line. A 401
  // challenges with the Bearer scheme, naming the token invalid when the request carried one: in
  // its Authorization header or "token" query value, or, told by the caller, elsewhere.
  void writeAuthError(listener::ResponseWriter& w, const listener::Request& r, const base::Error& err) const;
  void writeAuthError(listener::ResponseWriter& w, const listener::Request& r, const base::Error& err,
                      bool tokenSent) const;
  // The authentication line, at most once a minute per user and device, on the request's logger.
  void logAuthenticated(const listener::Request& r, const auth::Principal& p);
  void logAuthenticated(const base::Logger& log, const auth::Principal& p);

  // The user's allowed libraries from the newest mirrored grant (none = all): ErrForbidden when
  // there is no live grant; a store or decoding error as it comes.
  base::Result<store::AllowedLibs> allowedOf(const listener::Request& r, std::string_view userID) const;

  // The position from which the item counts as watched, for a duration (0: none), from the
  // preferences "videoPlayedThreshold" and "videoPlayCompletionBehavior" and the item's credits.
  int64_t watchedAtMs(int64_t itemID, int64_t partID, int64_t durationMs, const base::Context& ctx) const;
  // Publishes one media event ("media.play", ...) of a now-playing entry; nothing without a bus.
  void publishMedia(std::string_view eventType, std::string_view state, const nowplaying::Entry& e) const;
  // Records the last position of an entry that ended without a final report (unless a newer
  // report came since) and announces it; a failure is a warning only.
  void persistLastPosition(const nowplaying::Entry& e) const;

  // Wraps a handler so its body bytes reach the monitor (LAN or WAN totals, and the key's
  // counter when keyOf gives one); without a monitor the handler runs unwrapped.
  listener::Handler countBytesKeyed(listener::Handler h, std::function<std::string(const listener::Request&)> keyOf);

 private:
  // The route's handler bound to its group; empty when the group is not built.
  using Bind = RouteHandler (*)(Server& s);
  // The problem for a path whose parameters do not parse; none when they do.
  using PathCheck = std::optional<problem::Problem> (*)(const listener::Request&);
  struct Route {
    std::string_view method;
    std::string_view path;
    Access access;
    Needs needs;
    Bytes bytes;
    Bind bind;
    PathCheck shape = nullptr;  // runs before the access check; none: the access class's own parse
  };

  static const std::vector<Route>& routeTable();
  // Builds the OpenSubtitles client with the configured key, the credentials hook and the login
  // observer.
  void buildOpenSubtitles();
  bool present(Needs needs) const;
  listener::Handler wrapRoute(const Route& route, RouteHandler handler);
  // The handler M bound to the group that owns it.
  template <auto M>
  static RouteHandler on(Server& s);
  // The route groups; one that is not built registers none of its routes.
  Server* group(Server*) { return this; }
  TaskRoutes* group(TaskRoutes*) const { return taskRoutes_.get(); }
  DiagRoutes* group(DiagRoutes*) const { return diagRoutes_.get(); }
  TranscoderAdminRoutes* group(TranscoderAdminRoutes*) const { return transcoderAdmin_.get(); }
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
  std::optional<Caller> resolveCaller(Access access, listener::Request& r, listener::ResponseWriter& w) const;
  // The query token's part, assets or diagnostics user, and the part or session of the path.
  std::optional<Caller> partCaller(Access access, listener::Request& r, listener::ResponseWriter& w) const;
  std::optional<Caller> assetsCaller(listener::Request& r, listener::ResponseWriter& w) const;
  // The user of a verified query token with the user's allowed libraries; none after answering
  // the token or grant failure.
  std::optional<Caller> grantedCaller(listener::Request& r, listener::ResponseWriter& w,
                                      base::Result<std::string> user) const;
  std::optional<Caller> sessionCaller(listener::Request& r, listener::ResponseWriter& w) const;
  std::optional<Caller> diagCaller(listener::Request& r, listener::ResponseWriter& w) const;
  // The path checks that answer before the token check, as each route names its 404.
  static std::optional<problem::Problem> subtitlePath(const listener::Request& r);
  static std::optional<problem::Problem> previewTilePath(const listener::Request& r);
  static std::optional<problem::Problem> chapterThumbPath(const listener::Request& r);
  static std::optional<problem::Problem> itemImagePath(const listener::Request& r);
  // The accounting keys of part files ("p:<user>:<part>") and session files ("s:<session>").
  std::string partFileByteKey(const listener::Request& r) const;
  static std::string sessionByteKey(const listener::Request& r);

  // Middleware, outermost first.
  listener::Handler requestID(listener::Handler next);
  listener::Handler accessLog(listener::Handler next);
  listener::Handler recoverer(listener::Handler next);
  listener::Handler cors(listener::Handler next);

  int currentPort() const;

  // Handlers.
  void handleHealthz(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleServerIdentity(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleAbout(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleGrantsRefresh(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handlePartFile(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleItemImage(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleAssetToken(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleLocalToken(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleTimeline(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleScrobble(listener::Request& r, listener::ResponseWriter& w, const Caller& caller, bool watched);
  void handleMarkWatched(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleMarkUnwatched(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleRating(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleStreamSelection(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);

  // Part analysis.
  void handlePartAnalysis(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handlePreviewTile(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleChapterThumb(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleAnalyzeItem(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleCancelAnalysis(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  // A JPEG of the analysis folders; a missing file is a bare 404.
  void serveAnalysisImage(listener::Request& r, listener::ResponseWriter& w, const std::string& path) const;
  // Playback decisions and HLS sessions.
  // The 403 "stream_limit" problem when a remote request would pass the user's remote streams.
  std::optional<problem::Problem> wanStreamLimit(const listener::Request& r, const auth::Principal& p,
                                                 int64_t itemID) const;
  // The client profile a decision request names or carries inline, else "generic".
  decision::Profile resolveProfile(const std::optional<boost::json::object>& o) const;
  void handleDecision(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleSessionCreate(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleSessionDelete(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleSessionMaster(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleSessionVariant(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleSessionFile(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  // Subtitles from OpenSubtitles (subtitle_routes.cpp).
  // Only the owner and household users change an item's downloaded subtitles; answers 403 else.
  bool mayManageSubtitles(listener::ResponseWriter& w, const auth::Principal& p) const;
  // The answer to a failure of the OpenSubtitles client (503 not set up, 429, or 502).
  void writeOSProblem(listener::ResponseWriter& w, const listener::Request& r, const base::Error& err) const;
  void handleSubtitleSearch(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleSubtitleDownload(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleSubtitleDelete(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleOpenSubtitlesCheck(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  // WebVTT delivery (subtitle_vtt.cpp).
  void handlePartSubtitle(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  // Sends a WebVTT file with its type and a day of private caching (ranges, conditions, HEAD).
  void serveVTT(listener::Request& r, listener::ResponseWriter& w, const std::string& path) const;
  // The events socket (events_socket.cpp, events_snapshot.cpp).
  void handleEvents(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  // No Origin, the request's own host, or one of the web-app hosts.
  bool originAllowed(std::string_view origin, std::string_view requestHost) const;
  // The life of one socket after the handshake.
  friend class EventsSession;
  // The snapshot frames of the work in progress, before any visibility check.
  std::vector<events::Event> snapshotFrames(const base::Context& ctx) const;

  // The dashboard (dashboard.cpp, now_playing_cards.cpp) and the now-playing hooks.
  void handleNowPlaying(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleNowPlayingCommand(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleMetrics(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleActivities(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleLogs(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void wireNowPlaying();
  // "terminatePausedMinutes", read within its own 5 s.
  int64_t terminatePausedMinutes() const;
  // Publishes "session.command" for an entry.
  void publishCommand(const nowplaying::Entry& e, std::string_view action, std::string_view message) const;

  // The path to serve for an artwork file at a width: the cached scaled copy (made on first
  // request), or src itself when the width is not below the image's own.
  base::Result<std::string> resizedImage(int64_t itemID, std::string_view kind, const std::string& src,
                                         int width) const;

  // Catalogue reads. The lookups answer 404 (or 500) themselves and then give nothing.
  std::optional<store::Library> libraryForBrowse(listener::Request& r, listener::ResponseWriter& w,
                                                 const auth::Principal& p);
  // The artwork lookups of one reply.
  Artwork artwork();
  void handleListLibraries(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleItem(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleItemChildren(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleItemNextUp(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleHomeHubs(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleSearch(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleListProviders(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleItemLookup(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleLibraryItems(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleLibraryItemLetters(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleLibraryFacets(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);

  // Library administration.
  std::optional<store::Library> libraryForRequest(listener::Request& r, listener::ResponseWriter& w);
  // 409 for a folder that another library holds; anything else through internal.
  void writeLibraryError(listener::ResponseWriter& w, const listener::Request& r, const base::Error& err) const;
  void publishLibraryActivity(std::string_view kind, int64_t libraryID, const std::string& title);
  // Adds the new folders, removes the dropped ones with their parts, then trashes and empties
  // what they left without media.
  base::Result<void> applyLocations(const base::Context& ctx, const store::Library& lib,
                                    const std::vector<std::string>& folders);
  void handleGetLibrary(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleCreateLibrary(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handlePatchLibrary(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleDeleteLibrary(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleScan(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleScanAll(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleCancelScan(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleRefreshLibrary(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleCancelRefreshLibrary(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleEmptyTrash(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleLibraryWatch(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);

  // Item administration. The lookups answer 404 (or 500) themselves and then give nothing.
  // The title a refresh of the path's item works on: a film or show itself, a season's show or
  // an episode's show.
  std::optional<store::ItemRow> refreshRoot(listener::Request& r, listener::ResponseWriter& w);
  // The film or show of the path with its library.
  std::optional<std::pair<store::ItemRow, store::Library>> fixMatchTarget(listener::Request& r,
                                                                          listener::ResponseWriter& w);
  // The library's effective provider chain has a first entry.
  bool matchingOn(const store::Library& library) const;
  void handleDeleteItemPart(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleItemMatches(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleApplyItemMatch(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleRefreshItem(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleCancelRefreshItem(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void handleFilesystem(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);

  config::Config& cfg_;
  const identity::Identity& id_;
  BuildInfo build_;
  StoreAreas store_;
  // The stored preferences, or their defaults without a store; read afresh at every call.
  std::unique_ptr<const prefs::Reader> prefs_;
  auth::Verifier* verifier_;
  events::Bus* events_;
  nowplaying::Registry* nowPlaying_;
  const decision::Registry* profiles_;
  std::function<base::Result<void>(const base::Context& ctx, int64_t partID)> analyzePart_;
  TranscodeSessions sessions_;
  NetStatus net_;
  LanCheck lan_;
  AccountBytes mon_;
  LibraryJobs jobs_;
  transcode::Manager* tm_;
  analysis::Service* analysis_;
  std::function<std::vector<std::string>(const base::Context&)> stopAnalysisTasks_;
  setup::Claimer* claimer_;
  scanqueue::Queue* scanQueue_;
  scanner::Refresher* refresher_;
  AnalysisProgressFn analysisProgress_;
  EventsTiming eventsTiming_;
  sysmon::Monitor* monitor_;
  logbuf::Core* logCore_;
  ItemJobs items_;
  DiskQuery disk_;
  base::Logger log_;
  Answers answers_;
  std::optional<ItemLookup> itemLookup_;                    // built when there is a store
  std::unique_ptr<DiagRoutes> diagRoutes_;                  // built when there are a store and a verifier
  std::unique_ptr<TaskRoutes> taskRoutes_;                  // built when there is a task runner
  std::unique_ptr<TranscoderAdminRoutes> transcoderAdmin_;  // built when the sessions are administrable
  std::unique_ptr<SetupPageRoutes> setupPages_;             // always built
  std::unique_ptr<SetupRoutes> setupRoutes_;                // built when there is a claimer
  std::unique_ptr<UnclaimRoutes> unclaimRoutes_;            // built when there are a store and a verifier
  std::unique_ptr<PrefsRoutes> prefsRoutes_;                // built when there are a store and a verifier
  std::unique_ptr<NetworkRoutes> networkRoutes_;            // built when there are a store and a verifier
  SecretSealer sealer_;
  std::unique_ptr<opensubtitles::Client> subs_;   // built when there is a store
  std::unique_ptr<transcode::VTTExtractor> vtt_;  // built when there is a transcoder
  std::string selfHash_;
  std::vector<std::string> origins_;
  const std::chrono::system_clock::time_point processStart_;

  ArtworkMemo artworkMemo_;
  std::atomic<uint64_t> requestCounter_{0};
  std::atomic<int64_t> inFlight_{0};
  // "<user>|<device>" to when its authentication line was last written.
  // Events sockets that have not authenticated yet, per peer address.
  PeerLimit unauthenticated_;
  std::mutex authSeenMu_;
  std::map<std::string, std::chrono::steady_clock::time_point> authSeen_;
  // Shared by the claim and the unclaim.
  SetupSecrets setupSecrets_;
};

}  // namespace orvo::api
