// The owner's console of the network, the transcoder and the maintenance tasks: what each
// reports, turned into its reply, and the few commands (end a session, run or stop a task).
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/admin_json.h"
#include "api/reply.h"
#include "api/router.h"
#include "api/server.h"
#include "config/config.h"
#include "directzone/directzone.h"
#include "nowplaying/registry.h"
#include "tasks/runner.h"

namespace orvo::api {

namespace {

namespace json = boost::json;

json::value textsOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return json::array(v.begin(), v.end());
}

json::object reachabilityJSON(const std::optional<ReachabilityView>& r) {
  if (!r || !r->DirectOK || r->CheckedAt.empty()) return {{"directOk", nullptr}, {"checkedAt", nullptr}};
  json::object o{{"directOk", *r->DirectOK}, {"checkedAt", r->CheckedAt}};
  if (!r->Error.empty()) o["error"] = r->Error;
  if (!r->ProbedURI.empty()) o["probedUri"] = r->ProbedURI;
  return o;
}

}  // namespace

void Server::handleNetwork(listener::Request& r, listener::ResponseWriter& w) {
  std::string preferred = prefStr(r, prefs::kPreferredNetworkInterface);
  bool found = false;
  json::array interfaces = interfacesJSON(hostInterfaces(), preferred, found);
  json::object o{
      {"port", currentPort()},
      {"httpsReady", net_.HTTPSReady && net_.HTTPSReady()},
      {"interfaces", std::move(interfaces)},
      {"preferredInterfaceFound", found},
      {"publishedLocalAddresses", textsOrNull(directzone::LocalAddresses(cfg_.server.advertiseAddresses, preferred))},
      {"relay", json::object{{"enabled", prefBool(r, prefs::kRelayEnabled)},
                             {"connected", net_.RelayConnected && net_.RelayConnected()}}},
      {"discovery", json::object{{"enabled", prefBool(r, prefs::kLocalDiscoveryEnabled)},
                                 {"running", net_.DiscoveryRunning && net_.DiscoveryRunning()}}},
      {"customConnections", textsOrNull(directzone::ComposeCustomConnections(prefStr(r, prefs::kCustomConnections)))},
      {"reachability", reachabilityJSON(net_.Reachability ? net_.Reachability() : std::nullopt)},
  };
  bool manual = prefBool(r, prefs::kManualPortMappingMode);
  o["natMethod"] = manual ? "manual" : "none";
  if (manual) o["publicPort"] = prefInt(r, prefs::kManualPublicPort);
  if (net_.ObservedPublicIP) {
    if (std::string ip = net_.ObservedPublicIP(); !ip.empty()) o["observedPublicAddress"] = ip;
  }
  writeSortedJSON(w, 200, o);
}

void Server::writeSessions(listener::ResponseWriter& w, bool workingOnly) const {
  json::array items;
  for (const auto& s : sessions_.List())
    if (!workingOnly || workingSession(s)) items.push_back(sessionJSON(s));
  writeSortedJSON(w, 200, json::object{{"items", std::move(items)}});
}

void Server::handleAdminSessions(listener::Request&, listener::ResponseWriter& w) { writeSessions(w, false); }

void Server::handleAdminTranscodes(listener::Request&, listener::ResponseWriter& w) { writeSessions(w, true); }

void Server::handleTranscoderCapabilities(listener::Request& r, listener::ResponseWriter& w) {
  writeSortedJSON(w, 200, transcode::CapabilitiesJSON(sessions_.Capabilities(r.ctx)));
}

void Server::handleAdminSessionDelete(listener::Request& r, listener::ResponseWriter& w) {
  std::string message;
  if (auto body = readBody(r)) {
    if (auto o = decodeObject(*body)) {
      if (const auto* m = o->if_contains("message"); m && m->is_string()) message = std::string(m->get_string());
    }
  }
  std::string id(PathParam(r, "sessionID"));
  if (!sessions_.Stop(id, "terminated", message))
    return writeProblem(w, problem::New(404, "not_found", "No such session"));
  if (nowPlaying_) nowPlaying_->DropSession(id);
  w.WriteHeader(204);
}

void Server::handleListTasks(listener::Request& r, listener::ResponseWriter& w) {
  auto statuses = tasks_->Statuses(r.ctx);
  if (!statuses) return internal(w, r, statuses.error());
  json::array items;
  for (const auto& t : *statuses) items.push_back(taskJSON(t));
  tasks::Window win = tasks_->Window(r.ctx);
  writeSortedJSON(
      w, 200,
      json::object{{"items", std::move(items)},
                   {"window", json::object{{"startHour", win.StartHour}, {"endHour", win.EndHour}, {"open", win.Open}}},
                   {"backup", transcode::FolderStatusJSON(tasks_->BackupDirStatus(r.ctx))}});
}

void Server::handleRunTask(listener::Request& r, listener::ResponseWriter& w) {
  auto run = tasks_->RunNow(r.ctx, PathParam(r, "name"));
  if (!run) {
    const auto& err = run.error();
    if (err.is(tasks::ErrUnknownTask)) return writeProblem(w, problem::New(404, "not_found", "No such task"));
    if (err.is(tasks::ErrTaskOff))
      return writeProblem(w, problem::New(409, "conflict", "Task is turned off")
                                 .WithDetail("Enable it under Library › Media analysis before running it."));
    if (err.is(tasks::ErrTaskBusy))
      return writeProblem(
          w, problem::New(409, "conflict", "Task already running")
                 .WithDetail("The task is already running or queued — stop it first or wait for it to finish."));
    return internal(w, r, err);
  }
  writeJSON(w, 202, json::object{{"status", "queued"}});
}

void Server::handleStopTask(listener::Request& r, listener::ResponseWriter& w) {
  if (!tasks_->Stop(PathParam(r, "name"))) return writeProblem(w, problem::New(404, "not_found", "No such task"));
  w.WriteHeader(204);
}

}  // namespace orvo::api
