/*
 * Assembles the API server from the services it is given and turns the route table into one
 * request handler. The constructor builds shared helpers first and then the route groups, stopping
 * early when the store, the verifier or the transcoder is absent. Handler() later binds the
 * table's entries to the groups that exist, wraps each in its checks and puts the common layers
 * around the router. Callbacks and handlers capture this, so the Server must stay at its address
 * and outlive them.
 */
#include "api/server.h"

#include "api/analysis_image_routes.h"
#include "api/analysis_routes.h"
#include "api/catalogue_routes.h"
#include "api/dashboard_routes.h"
#include "api/diag_routes.h"
#include "api/events_routes.h"
#include "api/hls_routes.h"
#include "api/item_admin_routes.h"
#include "api/library_routes.h"
#include "api/network_routes.h"
#include "api/now_playing_hooks.h"
#include "api/part_files.h"
#include "api/playback_routes.h"
#include "api/prefs_routes.h"
#include "api/progress_routes.h"
#include "api/reply.h"
#include "api/router.h"
#include "api/setup_page_routes.h"
#include "api/setup_routes.h"
#include "api/subtitle_routes.h"
#include "api/subtitle_vtt_routes.h"
#include "api/task_routes.h"
#include "api/transcoder_admin_routes.h"
#include "api/unclaim_routes.h"
#include "api/watch_state.h"
#include "base/paths.h"
#include "config/config.h"
#include "identity/identity.h"
#include "opensubtitles/client.h"
#include "reqlog/reqlog.h"
#include "store/prefs.h"

namespace orvo::api {

namespace {

// The web app's origin during its development.
constexpr std::string_view DevelopmentOrigin = "http://localhost:5173";

}  // namespace

// s.cfg and s.id must not be null; many other services may be. Members are initialised in the
// order the class declares them, whatever the order here, so prefs_ needs store_ declared before
// it, lan_ needs prefs_ and net_, and answers_ needs log_. Parts of s are moved out on the way, so
// the body reads build_, sessions_ and net_ and not their sources in s.
Server::Server(Services s)
    : cfg_(*s.cfg),
      id_(*s.id),
      build_(std::move(s.build)),
      healthz_(healthzText()),
      store_(AreasOf(s.store)),
      prefs_(store_ ? std::unique_ptr<const prefs::Reader>(std::make_unique<store::StorePrefs>(*store_.serverState))
                    : std::make_unique<prefs::Defaults>()),
      verifier_(s.verifier),
      events_(s.events),
      nowPlaying_(s.nowPlaying),
      sessions_(std::move(s.sessions)),
      net_(std::move(s.net)),
      lan_(*prefs_, net_.ObservedPublicIP),
      mon_(std::move(s.mon)),
      tm_(s.tm),
      analysis_(s.analysis),
      claimer_(s.claimer),
      logCore_(s.logCore),
      disk_(s.disk ? std::move(s.disk) : DiskQuery(base::DiskFree)),
      log_(s.log ? *s.log : base::DefaultLogger()),
      answers_(log_),
      sealer_(base::JoinPath(s.cfg->IdentityDir(), "prefs.key")),
      processStart_(std::chrono::system_clock::now()) {
  // Filled before EventsRoutes is built below, which is given the list.
  origins_ = {std::string(config::DefaultAppURL), std::string(DevelopmentOrigin)};
  if (!cfg_.cloud.appURL.empty()) origins_.push_back(cfg_.cloud.appURL);
  if (auto hash = id_.ServerHash()) {
    selfHash_ = *hash;
  } else {
    // A missing hash is not fatal: the server starts with selfHash_ left unset.
    log_.Warn("serverHash derivation failed", {base::Err(hash.error())});
  }
  // These helpers need only the store. The groups further down dereference itemLookup_, partFiles_
  // and watchState_ without a test, which holds because they are built only when store_ is set.
  if (store_) {
    itemLookup_.emplace(*store_.reads, answers_);
    if (!s.kept) ownKept_ = std::make_unique<base::KeptFiles>(cfg_.dataDir);
    // Takes two callbacks out of s.jobs, so it has to come before s.jobs is moved into
    // LibraryRoutes. ownKept_ is set one line earlier because PartFiles uses it when the caller
    // brought no KeptFiles.
    partFiles_ = std::make_unique<PartFiles>(cfg_, s.kept ? *s.kept : *ownKept_, *store_.reads,
                                             s.jobs.ReidentifyForPlay, s.jobs.ScanForPlay);
    buildOpenSubtitles();
    watchState_ = std::make_unique<WatchState>(*prefs_, *store_.analysis, *store_.userState, events_, log_);
    if (nowPlaying_ && events_)
      nowPlayingHooks_ =
          std::make_unique<NowPlayingHooks>(*nowPlaying_, *watchState_, *events_, *prefs_, sessions_, log_);
  }

  // The route groups, each built when the services its routes need are there; a group that is
  // not built registers none of its routes.
  auto port = [this] { return currentPort(); };
  setupPages_ = std::make_unique<SetupPageRoutes>(cfg_, id_, selfHash_, build_.Version, s.pages, answers_);
  // port is passed as a callback and not as a number, so each use reads the port of that moment.
  if (claimer_)
    setupRoutes_ = std::make_unique<SetupRoutes>(*claimer_, cfg_, verifier_, net_, port, setupSecrets_, answers_);
  // The task and transcoder admin groups can exist without a store, but their routes are Owner
  // routes, which canCheck then keeps out of the router.
  if (s.tasks) taskRoutes_ = std::make_unique<TaskRoutes>(*s.tasks, answers_);
  if (sessions_.Administrable()) transcoderAdmin_ = std::make_unique<TranscoderAdminRoutes>(sessions_, nowPlaying_);
  // Routes that check a token need the store and the verifier.
  if (!store_ || !verifier_) return;
  diagRoutes_ = std::make_unique<DiagRoutes>(
      cfg_, *store_.housekeeping, *verifier_, [this](const base::Context& ctx) { return ServerInfoText(ctx); },
      answers_);
  catalogueRoutes_ =
      std::make_unique<CatalogueRoutes>(cfg_, *store_.reads, *prefs_, *itemLookup_, artworkMemo_, answers_, log_);
  // s.jobs is moved from here on and must not be read again.
  libraryRoutes_ = std::make_unique<LibraryRoutes>(cfg_, *store_.reads, *store_.writes, *store_.metadata,
                                                   std::move(s.jobs), analysis_, events_, answers_);
  itemAdmin_ = std::make_unique<ItemAdminRoutes>(cfg_, *store_.reads, *store_.writes, *store_.metadata, *prefs_,
                                                 *itemLookup_, std::move(s.items), events_, artworkMemo_, answers_);
  subtitles_ = std::make_unique<SubtitleRoutes>(cfg_, *store_.writes, *store_.userState, *subs_, *itemLookup_, events_,
                                                answers_);
  analysisRoutes_ = std::make_unique<AnalysisRoutes>(cfg_, *store_.reads, *store_.analysis, analysis_,
                                                     std::move(s.stopAnalysisTasks), answers_);
  playbackRoutes_ =
      std::make_unique<PlaybackRoutes>(cfg_, *store_.reads, *prefs_, lan_, *verifier_, nowPlaying_, s.profiles,
                                       std::move(s.analyzePart), tm_, *partFiles_, log_, answers_);
  progressRoutes_ = std::make_unique<ProgressRoutes>(*store_.reads, *store_.userState, *watchState_, lan_, events_,
                                                     nowPlaying_, sessions_, answers_);
  eventsRoutes_ = std::make_unique<EventsRoutes>(
      *verifier_, events_, [this](const base::Logger& log, const auth::Principal& p) { LogAuthenticated(log, p); },
      origins_, s.eventsTiming,
      SnapshotSources{s.scanQueue, s.refresher, *store_.metadata, std::move(s.analysisProgress)}, answers_);
  dashboardRoutes_ = std::make_unique<DashboardRoutes>(cfg_, *store_.reads, *store_.serverState, *store_.housekeeping,
                                                       nowPlaying_, sessions_, events_, s.monitor, logCore_, answers_);
  unclaimRoutes_ = std::make_unique<UnclaimRoutes>(claimer_, setupSecrets_, answers_);
  prefsRoutes_ = std::make_unique<PrefsRoutes>(
      cfg_, *store_.serverState, *store_.reads, sealer_, events_, port,
      [this](const base::Context& ctx) { return OpenSubtitlesAccountStatus(ctx); }, answers_);
  networkRoutes_ = std::make_unique<NetworkRoutes>(cfg_, *prefs_, net_, port);
  // Sessions, their subtitles and the analysis images need the transcoder as well.
  if (!tm_) return;
  // This and the two groups after it are the last to be built, so without a transcoder the rest of
  // the API still works.
  hlsRoutes_ = std::make_unique<HlsRoutes>(*tm_, *verifier_, *store_.serverState, nowPlaying_, *partFiles_, answers_);
  subtitleVTT_ =
      std::make_unique<SubtitleVTTRoutes>(cfg_, *store_.reads, *store_.serverState, *tm_, *partFiles_, answers_);
  analysisImages_ = std::make_unique<AnalysisImageRoutes>(cfg_);
}

Server::~Server() = default;

ShuffleAhead* Server::ShufflesAhead() const { return catalogueRoutes_ ? &catalogueRoutes_->Shuffles() : nullptr; }

// Public and Setup routes can be served without a store or verifier; the other access kinds need
// both. Handler() leaves out routes that fail this, so they answer as unknown paths and not with a
// refused token.
bool Server::canCheck(Access access) const {
  return access == Access::Public || access == Access::Setup || (store_ && verifier_);
}

// Wraps from the inside out, so the last layer added runs first. An Owner request passes
// requireAuth, requireOwner, the path check, resolveCaller and then the handler. The path check
// therefore comes first only on routes without those two outer layers, as with the image and
// subtitle routes that have one. route is captured by reference and must be an entry of the static
// table.
listener::Handler Server::wrapRoute(const Route& route, RouteHandler handler) {
  listener::Handler h = [this, &route, handler = std::move(handler)](listener::Request& r,
                                                                     listener::ResponseWriter& w) {
    if (route.shape)
      if (auto refused = route.shape(r)) return writeProblem(w, *refused);
    auto caller = resolveCaller(route.access, route.bytes, r, w);
    if (!caller) return;
    handler(r, w, *caller);
  };
  switch (route.bytes) {
    case Bytes::None: break;
    case Bytes::Totals:
    case Bytes::PartKey:  // the part check names the key once it has verified the token
      // The counter sits outside the path check and resolveCaller, so their refusals are written
      // through it too.
      h = CountBytesKeyed(std::move(h), {});
      break;
    case Bytes::SessionKey: h = CountBytesKeyed(std::move(h), sessionByteKey); break;
  }
  if (route.access == Access::Owner) h = requireOwner(std::move(h));
  if (route.access == Access::Owner || route.access == Access::Bearer) h = requireAuth(std::move(h));
  return h;
}

// Each call builds a new router; the returned handler shares ownership of it, so it lives as long
// as any copy of the handler.
listener::Handler Server::Handler() {
  auto router = std::make_shared<Router>();
  for (const auto& route : routeTable()) {
    if (!canCheck(route.access)) continue;
    if (auto handler = route.bind(*this)) router->Add(route.method, route.path, wrapRoute(route, std::move(handler)));
  }
  listener::Handler serve = [router](listener::Request& r, listener::ResponseWriter& w) { router->Serve(r, w); };
  // The outermost layer runs first: requestID, accessLog, recoverer, cors, then the router.
  // Requests that end in a 404 or 405 enter through the same layers.
  return requestID(accessLog(recoverer(cors(std::move(serve)))));
}

// Lists the whole table, including routes that are not served. The last field repeats the two
// conditions of Handler(), so a change to one must be made in the other.
std::vector<RouteInfo> Server::Routes() {
  std::vector<RouteInfo> out;
  for (const auto& route : routeTable())
    out.push_back(RouteInfo{route.method, route.path, route.access, route.bytes,
                            canCheck(route.access) && route.bind(*this) != nullptr});
  return out;
}

base::Result<boost::json::object> Server::PrefsSnapshot(const base::Context& ctx) const {
  // Needs a store. The api:: is required, since the bare name would find this member function and
  // not the free one.
  return api::PrefsSnapshot(ctx, cfg_, *store_.serverState);
}

// Without a Port callback the configured port is used.
int Server::currentPort() const { return net_.Port ? net_.Port() : int(cfg_.server.port); }

base::Logger Server::ReqLog(const listener::Request& r) const { return answers_.ReqLog(r); }

void Server::Internal(listener::ResponseWriter& w, const listener::Request& r, const base::Error& err) const {
  answers_.Internal(w, r, err);
}

}  // namespace orvo::api
