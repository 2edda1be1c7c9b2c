// The owner's view of the network: the port, the interfaces, the relay, discovery, the custom
// connections and the cloud's verdict on direct reachability.
#include "api/network_routes.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/admin_json.h"
#include "api/net_status.h"
#include "api/reply.h"
#include "config/config.h"
#include "directzone/directzone.h"
#include "prefs/reader.h"

namespace orvo::api {

namespace {

namespace json = boost::json;

// An empty list becomes null, not [], so clients have to accept both null and an array under these
// keys.
json::value textsOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return json::array(v.begin(), v.end());
}

json::object reachabilityJSON(const std::optional<ReachabilityView>& r) {
  // The verdict is shown whole or not at all: with DirectOK false but no check time, both keys are
  // null and Error and ProbedURI are dropped too.
  if (!r || !r->DirectOK || r->CheckedAt.empty()) return {{"directOk", nullptr}, {"checkedAt", nullptr}};
  json::object o{{"directOk", *r->DirectOK}, {"checkedAt", r->CheckedAt}};
  if (!r->Error.empty()) o["error"] = r->Error;
  if (!r->ProbedURI.empty()) o["probedUri"] = r->ProbedURI;
  return o;
}

}  // namespace

// The three references are kept, not copied, so their objects must outlive this one. port must
// hold a function: unlike the callbacks in NetStatus, it is called without a test.
NetworkRoutes::NetworkRoutes(const config::Config& cfg, const prefs::Reader& prefs, const NetStatus& net,
                             std::function<int()> port)
    : cfg_(cfg), prefs_(prefs), net_(net), port_(std::move(port)) {}

void NetworkRoutes::HandleNetwork(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  std::string preferred = prefs_.Get(r.ctx, prefs::kPreferredNetworkInterface);
  bool found = false;
  // found stays false unless this call sets it, so the call has to come before the object below
  // reads it.
  json::array interfaces = interfacesJSON(hostInterfaces(), preferred, found);
  // Each callback is tested before its call, because calling an empty std::function throws; an
  // absent one reads as false, or as no verdict for reachability.
  json::object o{
      {"port", port_()},
      {"httpsReady", net_.HTTPSReady && net_.HTTPSReady()},
      {"interfaces", std::move(interfaces)},
      {"preferredInterfaceFound", found},
      {"publishedLocalAddresses", textsOrNull(directzone::LocalAddresses(cfg_.server.advertiseAddresses, preferred))},
      {"relay", json::object{{"enabled", prefs_.Get(r.ctx, prefs::kRelayEnabled)},
                             {"connected", net_.RelayConnected && net_.RelayConnected()}}},
      {"discovery", json::object{{"enabled", prefs_.Get(r.ctx, prefs::kLocalDiscoveryEnabled)},
                                 {"running", net_.DiscoveryRunning && net_.DiscoveryRunning()}}},
      {"customConnections",
       textsOrNull(directzone::ComposeCustomConnections(prefs_.Get(r.ctx, prefs::kCustomConnections)))},
      {"reachability", reachabilityJSON(net_.Reachability ? net_.Reachability() : std::nullopt)},
  };
  // publicPort appears in manual mode only, so its absence goes with natMethod "none".
  bool manual = prefs_.Get(r.ctx, prefs::kManualPortMappingMode);
  o["natMethod"] = manual ? "manual" : "none";
  if (manual) o["publicPort"] = prefs_.Get(r.ctx, prefs::kManualPublicPort);
  // A missing callback and an empty address both leave the key out, unlike reachability, whose
  // keys stay and turn null.
  if (net_.ObservedPublicIP) {
    if (std::string ip = net_.ObservedPublicIP(); !ip.empty()) o["observedPublicAddress"] = ip;
  }
  writeSortedJSON(w, 200, o);
}

}  // namespace orvo::api
