#include "api/server.h"

#include "api/reply.h"
#include "api/router.h"
#include "base/paths.h"
#include "config/config.h"
#include "identity/identity.h"
#include "opensubtitles/client.h"
#include "reqlog/reqlog.h"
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
      verifier_(s.verifier),
      events_(s.events),
      nowPlaying_(s.nowPlaying),
      profiles_(s.profiles),
      analyzePart_(std::move(s.analyzePart)),
      sessions_(std::move(s.sessions)),
      net_(std::move(s.net)),
      mon_(std::move(s.mon)),
      jobs_(std::move(s.jobs)),
      tm_(s.tm),
      analysis_(s.analysis),
      stopAnalysisTasks_(std::move(s.stopAnalysisTasks)),
      claimer_(s.claimer),
      pages_(s.pages),
      scanQueue_(s.scanQueue),
      refresher_(s.refresher),
      analysisProgress_(std::move(s.analysisProgress)),
      eventsTiming_(s.eventsTiming),
      monitor_(s.monitor),
      logCore_(s.logCore),
      items_(std::move(s.items)),
      tasks_(s.tasks),
      disk_(s.disk ? std::move(s.disk) : DiskQuery(base::DiskFree)),
      log_(s.log ? *s.log : base::DefaultLogger()),
      sealer_(base::JoinPath(s.cfg->IdentityDir(), "prefs.key")),
      processStart_(std::chrono::system_clock::now()) {
  origins_ = {std::string(config::DefaultAppURL), std::string(DevelopmentOrigin)};
  if (!cfg_.cloud.appURL.empty()) origins_.push_back(cfg_.cloud.appURL);
  if (store_) buildOpenSubtitles();
  if (tm_) vtt_ = std::make_unique<transcode::VTTExtractor>(*tm_);
  if (auto hash = id_.ServerHash()) {
    selfHash_ = *hash;
  } else {
    log_.warn("serverHash derivation failed", {base::Err(hash.error())});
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
    case Needs::StoreVerifierTranscodeAdmin: return store_ && verifier_ && sessions_.administrable();
    case Needs::StoreVerifierTasks: return store_ && verifier_ && tasks_;
  }
  return false;
}

listener::Handler Server::wrapRoute(const Route& route) {
  listener::Handler h = [this, &route](listener::Request& r, listener::ResponseWriter& w) {
    if (route.shape)
      if (auto refused = route.shape(r)) return writeProblem(w, *refused);
    auto caller = resolveCaller(route.access, r, w);
    if (!caller) return;
    (this->*route.handler)(r, w, *caller);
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
  for (const auto& route : routeTable())
    if (route.handler && present(route.needs)) router->Add(route.method, route.path, wrapRoute(route));
  listener::Handler serve = [router](listener::Request& r, listener::ResponseWriter& w) { router->Serve(r, w); };
  return requestID(accessLog(recoverer(cors(std::move(serve)))));
}

std::vector<RouteInfo> Server::Routes() const {
  std::vector<RouteInfo> out;
  for (const auto& route : routeTable())
    out.push_back(RouteInfo{route.method, route.path, route.access, route.needs, route.bytes,
                            route.handler != nullptr && present(route.needs)});
  return out;
}

base::Logger Server::reqLog(const listener::Request& r) const {
  if (auto info = r.Value<reqlog::Info>()) return info->Logger();
  return log_;
}

void Server::internal(listener::ResponseWriter& w, const listener::Request& r, const base::Error& err) const {
  if (r.ctx.done() || r.ClientGone()) {
    reqLog(r).debug("request cancelled by client", {base::Err(err), {"method", r.method}, {"path", r.path}});
    return;
  }
  reqLog(r).error("internal error", {base::Err(err), {"method", r.method}, {"path", r.path}});
  writeProblem(w, problem::New(500, "internal", "Internal error"));
}

}  // namespace orvo::api
