/*
 * Turns preference values into a listening port, a TLS flag and the Config handed to the
 * advertiser. A full pass settles the port before discovery, because the advertisement carries
 * that port. The port and the flag are atomics, so other threads can read them through Port and
 * RequireTLS while Run works.
 */
#include "discovery/network_runtime.h"

#include <fmt/format.h>

#include "events/names.h"
#include "events/watch.h"
#include "prefs/keys.h"

namespace orvo::discovery {

namespace {

std::string read(const NetworkHooks& hooks, const prefs::StrPref& p) { return hooks.prefStr(p.key, p.def); }
bool read(const NetworkHooks& hooks, const prefs::BoolPref& p) { return hooks.prefBool(p.key, p.def); }

}  // namespace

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
  events::Watch prefs(bus_, {events::kPrefsChanged}, [this] { apply(); });
  auto nextTick = std::chrono::steady_clock::now() + discoveryEvery_;
  while (!ctx.Done()) {
    if (std::chrono::steady_clock::now() >= nextTick) {
      applyDiscovery();
      nextTick = std::chrono::steady_clock::now() + discoveryEvery_;
    }
    // Waits at most until the next tick. A preference pass leaves nextTick alone, so frequent
    // changes cannot postpone the periodic refresh.
    prefs.Wait(ctx, nextTick - std::chrono::steady_clock::now());
  }
  adv_.Stop();
}

void NetworkRuntime::ReadTLSRequirement() { tlsRequired_ = read(hooks_, prefs::kSecureConnections) == "required"; }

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
  // port_ moves only after a successful rebind. After a failure it still differs from the wanted
  // port, so the next preference pass tries again; the timed pass does not.
  if (auto ok = hooks_.rebind(want); !ok) {
    log_.Warn("listening port change failed — still on the current port",
              {{"want", want}, {"have", have}, base::Err(ok.error())});
    return;
  }
  port_ = want;
  log_.Info(fmt::format("Listening on 0.0.0.0:{} (was port {})", want, have));
}

void NetworkRuntime::applyDiscovery() {
  Config c;
  c.Enabled = read(hooks_, prefs::kLocalDiscoveryEnabled);
  c.Name = hooks_.prefStr(prefs::kFriendlyName.key, cfg_.ServerName());
  c.Iface = read(hooks_, prefs::kPreferredNetworkInterface);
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
  std::string iface = read(hooks_, prefs::kPreferredNetworkInterface);
  for (const auto& addr : hooks_.localAddresses(cfg_.server.advertiseAddresses, iface)) {
    if (auto label = hooks_.encodeIP(addr)) return *label + "." + cred.serverHash + "." + cred.directZone;
  }
  return "";
}

}  // namespace orvo::discovery
