#include "discovery/network_runtime.h"

#include <fmt/format.h>

#include "events/watch.h"

namespace orvo::discovery {

NetworkRuntime::NetworkRuntime(base::Logger log, const config::Config& cfg, events::Bus& bus, Advertiser& adv,
                               NetworkHooks hooks, int boundPort, std::chrono::milliseconds discoveryEvery)
    : log_(std::move(log)),
      cfg_(cfg),
      bus_(bus),
      adv_(adv),
      hooks_(std::move(hooks)),
      discoveryEvery_(discoveryEvery),
      port_(boundPort) {}

void NetworkRuntime::Run(const base::Context& ctx) {
  events::Watch prefs(bus_, {"prefs.changed"}, [this] { apply(); });
  auto nextTick = std::chrono::steady_clock::now() + discoveryEvery_;
  while (!ctx.done()) {
    if (std::chrono::steady_clock::now() >= nextTick) {
      applyDiscovery();
      nextTick = std::chrono::steady_clock::now() + discoveryEvery_;
    }
    prefs.Wait(ctx, nextTick - std::chrono::steady_clock::now());
  }
  adv_.Stop();
}

void NetworkRuntime::ReadTLSRequirement() {
  tlsRequired_ = hooks_.prefStr("secureConnections", "preferred") == "required";
}

void NetworkRuntime::apply() {
  ReadTLSRequirement();
  applyPort();
  applyDiscovery();
}

void NetworkRuntime::applyPort() {
  if (!hooks_.rebind) return;
  int want = hooks_.wantedPort();
  int have = port_.load();
  if (want == have) return;
  if (auto ok = hooks_.rebind(want); !ok) {
    log_.warn("listening port change failed — still on the current port",
              {{"want", want}, {"have", have}, base::Err(ok.error())});
    return;
  }
  port_ = want;
  log_.info(fmt::format("Listening on 0.0.0.0:{} (was port {})", want, have));
}

void NetworkRuntime::applyDiscovery() {
  Config c;
  c.Enabled = hooks_.prefBool("localDiscoveryEnabled", true);
  c.Name = hooks_.prefStr("friendlyName", cfg_.ServerName());
  c.Iface = hooks_.prefStr("preferredNetworkInterface", "");
  c.Port = port_.load();
  c.HTTPSReady = hooks_.httpsReady && hooks_.httpsReady();
  if (auto cred = cfg_.ClaimedCredential()) {
    c.ServerID = cred->serverID;
    c.DirectHostname = directHostname(*cred);
  }
  adv_.Update(c);
}

std::string NetworkRuntime::directHostname(const config::Credential& cred) const {
  if (!hooks_.localAddresses || !hooks_.encodeIP) return "";
  std::string iface = hooks_.prefStr("preferredNetworkInterface", "");
  for (const auto& addr : hooks_.localAddresses(cfg_.server.advertiseAddresses, iface)) {
    if (auto label = hooks_.encodeIP(addr)) return *label + "." + cred.serverHash + "." + cred.directZone;
  }
  return "";
}

}  // namespace orvo::discovery
