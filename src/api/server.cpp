#include "api/server.h"

#include "api/diag_routes.h"
#include "api/network_routes.h"
#include "api/prefs_routes.h"
#include "api/reply.h"
#include "api/router.h"
#include "api/setup_page_routes.h"
#include "api/setup_routes.h"
#include "api/task_routes.h"
#include "api/transcoder_admin_routes.h"
#include "api/unclaim_routes.h"
#include "base/paths.h"
#include "config/config.h"
#include "identity/identity.h"
#include "opensubtitles/client.h"
#include "reqlog/reqlog.h"
#include "store/prefs.h"
#include "transcode/webvtt.h"

namespace orvo::api {

namespace {

// The web app's origin during its development.
constexpr std::string_view DevelopmentOrigin = "http://localhost:5173";

}  // namespace

Server::Server(Services s)
    : cfg_(*s.cfg),
      id_(*s.id),
      build_(std::move(s.build)),
      store_(AreasOf(s.store)),
      prefs_(store_ ? std::unique_ptr<const prefs::Reader>(std::make_unique<store::StorePrefs>(*store_.serverState))
                    : std::make_unique<prefs::Defaults>()),
      verifier_(s.verifier),
      events_(s.events),
      nowPlaying_(s.nowPlaying),
      profiles_(s.profiles),
      analyzePart_(std::move(s.analyzePart)),
      sessions_(std::move(s.sessions)),
      net_(std::move(s.net)),
      lan_(*prefs_, net_.ObservedPublicIP),
      mon_(std::move(s.mon)),
      jobs_(std::move(s.jobs)),
      tm_(s.tm),
      analysis_(s.analysis),
      stopAnalysisTasks_(std::move(s.stopAnalysisTasks)),
      claimer_(s.claimer),
      scanQueue_(s.scanQueue),
      refresher_(s.refresher),
      analysisProgress_(std::move(s.analysisProgress)),
      eventsTiming_(s.eventsTiming),
      monitor_(s.monitor),
      logCore_(s.logCore),
      items_(std::move(s.items)),
      disk_(s.disk ? std::move(s.disk) : DiskQuery(base::DiskFree)),
      log_(s.log ? *s.log : base::DefaultLogger()),
      answers_(log_),
      sealer_(base::JoinPath(s.cfg->IdentityDir(), "prefs.key")),
      processStart_(std::chrono::system_clock::now()) {
  origins_ = {std::string(config::DefaultAppURL), std::string(DevelopmentOrigin)};
  if (!cfg_.cloud.appURL.empty()) origins_.push_back(cfg_.cloud.appURL);
  if (store_) {
    itemLookup_.emplace(*store_.reads, answers_);
    buildOpenSubtitles();
  }
  if (tm_) vtt_ = std::make_unique<transcode::VTTExtractor>(*tm_);
  if (store_ && verifier_)
    diagRoutes_ = std::make_unique<DiagRoutes>(
        cfg_, *store_.housekeeping, *verifier_, [this](const base::Context& ctx) { return serverInfoText(ctx); },
        answers_);
  if (s.tasks) taskRoutes_ = std::make_unique<TaskRoutes>(*s.tasks, answers_);
  if (sessions_.administrable()) transcoderAdmin_ = std::make_unique<TranscoderAdminRoutes>(sessions_, nowPlaying_);
  if (auto hash = id_.ServerHash()) {
    selfHash_ = *hash;
  } else {
    log_.warn("serverHash derivation failed", {base::Err(hash.error())});
  }
  auto port = [this] { return currentPort(); };
  setupPages_ = std::make_unique<SetupPageRoutes>(cfg_, id_, selfHash_, build_.Version, s.pages, answers_);
  if (claimer_)
    setupRoutes_ = std::make_unique<SetupRoutes>(*claimer_, cfg_, verifier_, net_, port, setupSecrets_, answers_);
  if (store_ && verifier_) {
    unclaimRoutes_ = std::make_unique<UnclaimRoutes>(claimer_, setupSecrets_, answers_);
    prefsRoutes_ = std::make_unique<PrefsRoutes>(
        cfg_, *store_.serverState, *store_.reads, sealer_, events_, port,
        [this](const base::Context& ctx) { return openSubtitlesAccountStatus(ctx); }, answers_);
    networkRoutes_ = std::make_unique<NetworkRoutes>(cfg_, *prefs_, net_, port);
  }
  wireNowPlaying();
}

Server::~Server() = default;

bool Server::present(Needs needs) const {
  switch (needs) {
    case Needs::Always: return true;
    case Needs::StoreVerifier: return store_ && verifier_;
    case Needs::Claimer: return claimer_ != nullptr;
    case Needs::StoreVerifierTranscoder: return store_ && verifier_ && tm_;
  }
  return false;
}

listener::Handler Server::wrapRoute(const Route& route, RouteHandler handler) {
  listener::Handler h = [this, &route, handler = std::move(handler)](listener::Request& r,
                                                                     listener::ResponseWriter& w) {
    if (route.shape)
      if (auto refused = route.shape(r)) return writeProblem(w, *refused);
    auto caller = resolveCaller(route.access, r, w);
    if (!caller) return;
    handler(r, w, *caller);
  };
  switch (route.bytes) {
    case Bytes::None: break;
    case Bytes::Totals: h = countBytesKeyed(std::move(h), {}); break;
    case Bytes::PartKey:
      h = countBytesKeyed(std::move(h), [this](const listener::Request& r) { return partFileByteKey(r); });
      break;
    case Bytes::SessionKey: h = countBytesKeyed(std::move(h), sessionByteKey); break;
  }
  if (route.access == Access::Owner) h = requireOwner(std::move(h));
  if (route.access == Access::Owner || route.access == Access::Bearer) h = requireAuth(std::move(h));
  return h;
}

listener::Handler Server::Handler() {
  auto router = std::make_shared<Router>();
  for (const auto& route : routeTable()) {
    if (!present(route.needs)) continue;
    if (auto handler = route.bind(*this)) router->Add(route.method, route.path, wrapRoute(route, std::move(handler)));
  }
  listener::Handler serve = [router](listener::Request& r, listener::ResponseWriter& w) { router->Serve(r, w); };
  return requestID(accessLog(recoverer(cors(std::move(serve)))));
}

std::vector<RouteInfo> Server::Routes() {
  std::vector<RouteInfo> out;
  for (const auto& route : routeTable())
    out.push_back(RouteInfo{route.method, route.path, route.access, route.needs, route.bytes,
                            present(route.needs) && route.bind(*this) != nullptr});
  return out;
}

base::Result<boost::json::object> Server::prefsSnapshot(const base::Context& ctx) const {
  return PrefsSnapshot(ctx, cfg_, *store_.serverState);
}

int Server::currentPort() const { return net_.Port ? net_.Port() : int(cfg_.server.port); }

base::Logger Server::reqLog(const listener::Request& r) const { return answers_.reqLog(r); }

void Server::internal(listener::ResponseWriter& w, const listener::Request& r, const base::Error& err) const {
  answers_.internal(w, r, err);
}

}  // namespace orvo::api
