#include "main/api_server.h"

#include "main/build_stamp.h"
#include "main/run_server.h"
#include "main/scan_services.h"
#include "transcode/session.h"

namespace orvo::cmd {

namespace {

api::TranscodeSessions transcodeSessions(transcode::Manager& tm) {
  return {
      .TouchOwned =
          [&tm](std::string_view sessionID, std::string_view userID) {
            auto session = tm.Session(sessionID);
            if (!session || session->Dec.UserID != userID) return false;
            session->Touch();
            return true;
          },
      .List = [&tm] { return tm.List(); },
      .Stop = [&tm](std::string_view id, std::string_view reason,
                    std::string_view message) { return tm.Stop(id, reason, message); },
      .Capabilities = [&tm](const base::Context& ctx) { return tm.Capabilities(ctx); },
  };
}

}  // namespace

std::unique_ptr<api::Server> buildAPIServer(RunServer& s, int64_t startedAtMs) {
  api::Services svc;
  svc.cfg = s.cfg.get();
  svc.id = &s.id;
  svc.build = api::BuildInfo{std::string(Stamp().version), std::string(Stamp().commit), std::string(Stamp().buildDate),
                             startedAtMs};
  svc.store = &*s.st;
  svc.verifier = &*s.verifier;
  svc.events = s.bus.get();
  svc.nowPlaying = &*s.nowPlaying;
  svc.profiles = &*s.profiles;
  svc.analyzePart = [&s](const base::Context& ctx, int64_t partID) { return s.scan->AnalyzePart(ctx, partID); };
  svc.jobs = libraryJobs(s);
  svc.tm = &*s.transcoder;
  svc.analysis = &*s.analysis.service;
  svc.stopAnalysisTasks = [&runner = *s.maintenance](const base::Context&) { return runner.StopAnalysisTasks(); };
  svc.claimer = s.claimer.get();
  svc.pages = s.pages.get();
  svc.items = itemJobs(s);
  svc.net.HTTPSReady = [&s] { return s.deferred.HasCert(); };
  svc.net.RelayConnected = [&s] { return s.claimedRuntime->RelayConnected(); };
  svc.net.ObservedPublicIP = [&s] { return s.claimedRuntime->ObservedPublicIP(); };
  svc.net.DiscoveryRunning = [&s] { return s.adv->Running(); };
  svc.net.Port = [&s] { return s.net->Port(); };
  svc.net.Reachability = [&s]() -> std::optional<api::ReachabilityView> {
    auto r = s.claimedRuntime->Reachability();
    if (!r) return std::nullopt;
    return api::ReachabilityView{r->DirectOK, r->CheckedAt, r->Error, r->ProbedURI};
  };
  svc.tasks = &*s.maintenance;
  svc.sessions = transcodeSessions(*s.transcoder);
  svc.mon = [&monitor = *s.ops.monitor](std::string_view key, int64_t n, bool lan) { monitor.AccountFor(key, n, lan); };
  svc.monitor = &*s.ops.monitor;
  svc.logCore = s.logFiles.core.get();
  svc.scanQueue = s.scans.queue ? &*s.scans.queue : nullptr;
  svc.refresher = s.scans.refresher ? &*s.scans.refresher : nullptr;
  svc.analysisProgress = [&a = *s.analysis.service] { return a.Progress().value_or(boost::json::object{}); };
  svc.log = *s.log;
  return std::make_unique<api::Server>(std::move(svc));
}

}  // namespace orvo::cmd
