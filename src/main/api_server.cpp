/*
 * Fills the API server's table of services with pointers and small callbacks into the objects of
 * the run command, then moves the table into a new server. Nearly everything is borrowed, so those
 * objects must outlive the server and stay at their addresses. Values that change while the
 * program runs, such as the port or the relay state, are read through callbacks at each call
 * rather than copied here.
 */
#include "main/api_server.h"

#include "main/build_stamp.h"
#include "main/foundation.h"
#include "main/library.h"
#include "main/listening.h"
#include "main/network.h"
#include "main/operations.h"
#include "main/playback.h"
#include "main/scan_services.h"
#include "transcode/session.h"

namespace orvo::cmd {

namespace {

// Adapts the transcode manager to the callbacks the API expects. Each one captures tm by
// reference, so the manager must outlive the returned value.
api::TranscodeSessions transcodeSessions(transcode::Manager& tm) {
  return {
      .TouchOwned =
          [&tm](std::string_view sessionID, std::string_view userID) {
            // An unknown session and one of another user both give false, so the caller cannot
            // tell them apart. Touch runs only after the owner has matched.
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

std::unique_ptr<api::Server> buildAPIServer(Foundation& f, Library& lib, Operations& ops, tasks::Runner& maintenance,
                                            Listening& l, Playback& p, Network& n, int64_t startedAtMs) {
  api::Services svc;
  svc.cfg = f.cfg.get();
  svc.kept = f.kept.get();
  svc.id = &f.id;
  svc.build = api::BuildInfo{std::string(Stamp().version), std::string(Stamp().commit), std::string(Stamp().buildDate),
                             startedAtMs};
  svc.store = &*f.st;
  svc.verifier = &*f.verifier;
  svc.events = f.bus.get();
  svc.nowPlaying = &*p.nowPlaying;
  svc.profiles = &*p.profiles;
  // The capture dereferences lib.scan now, not at the call, so the scan object must already exist
  // when the server is built.
  svc.analyzePart = [&scan = *lib.scan](const base::Context& ctx, int64_t partID) {
    return scan.AnalyzePart(ctx, partID);
  };
  svc.jobs = libraryJobs(lib);
  svc.tm = &*p.transcoder;
  svc.analysis = &*p.analysis.service;
  svc.stopAnalysisTasks = [&runner = maintenance](const base::Context&) { return runner.StopAnalysisTasks(); };
  svc.claimer = n.claimer.get();
  svc.pages = n.pages.get();
  svc.items = itemJobs(lib);
  svc.net.HTTPSReady = [&l] { return l.deferred.HasCert(); };
  // Here n itself is captured and claimedRuntime is dereferenced at each call, so the answer is
  // always the current one.
  svc.net.RelayConnected = [&n] { return n.claimedRuntime->RelayConnected(); };
  svc.net.ObservedPublicIP = [&n] { return n.claimedRuntime->ObservedPublicIP(); };
  svc.net.DiscoveryRunning = [&n] { return n.adv->Running(); };
  svc.net.Port = [&n] { return n.net->Port(); };
  svc.net.Reachability = [&n]() -> std::optional<api::ReachabilityView> {
    auto r = n.claimedRuntime->Reachability();
    // No result stays an empty optional, so the API can tell it from a result whose DirectOK is
    // false.
    if (!r) return std::nullopt;
    return api::ReachabilityView{r->DirectOK, r->CheckedAt, r->Error, r->ProbedURI};
  };
  svc.tasks = &maintenance;
  svc.sessions = transcodeSessions(*p.transcoder);
  // Inside this lambda n is its own int64_t parameter, which hides the Network n of the function.
  svc.mon = [&monitor = *ops.monitor](std::string_view key, int64_t n, bool lan) { monitor.AccountFor(key, n, lan); };
  svc.monitor = &*ops.monitor;
  svc.logCore = f.logFiles.core.get();
  // The queue and the refresher are optional: the server gets a null pointer for one that was not
  // set up.
  svc.scanQueue = lib.scans.queue ? &*lib.scans.queue : nullptr;
  svc.refresher = lib.scans.refresher ? &*lib.scans.refresher : nullptr;
  // Without any progress to report the callback returns an empty JSON object.
  svc.analysisProgress = [&a = *p.analysis.service] { return a.Progress().value_or(boost::json::object{}); };
  svc.log = *f.log;
  return std::make_unique<api::Server>(std::move(svc));
}

}  // namespace orvo::cmd
