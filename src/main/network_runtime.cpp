/*
 * Gives the network runtime its view of the server as a set of callbacks. They capture the store,
 * the sniffer's optional and the TLS holder by reference, so these must outlive the hooks, and
 * each call sees their current state.
 */
#include "main/network_runtime.h"

#include "directzone/directzone.h"
#include "store/prefs.h"

namespace orvo::cmd {

discovery::NetworkHooks networkHooks(const base::Context& ctx, const config::Config& cfg, store::ServerStateStore& st,
                                     std::optional<listener::Sniffer>& sniffer, const tlsmgr::Deferred& deferred) {
  discovery::NetworkHooks hooks;
  hooks.prefStr = [ctx, prefs = store::StorePrefs(st)](std::string_view key, std::string_view def) {
    return prefs.Str(ctx, key, def);
  };
  hooks.prefBool = [ctx, prefs = store::StorePrefs(st)](std::string_view key, bool def) {
    return prefs.Bool(ctx, key, def);
  };
  // The configured port is copied now, while the preferences are consulted on each call.
  hooks.wantedPort = [ctx, &st, base = cfg.server.port] { return int(store::EffectiveListenPort(ctx, st, base)); };
  hooks.rebind = [&sniffer](int port) -> base::Result<void> {
    if (!sniffer) return base::Fail("no listener to move yet");
    // The new port is bound before the sniffer is touched, so a failed bind leaves it on its old
    // listener.
    auto tcp = listener::TCPListener::Listen("0.0.0.0", port);
    if (!tcp) return base::Fail(tcp.error());
    sniffer->Rebind(std::move(*tcp));
    return {};
  };
  hooks.httpsReady = [&deferred] { return deferred.HasCert(); };
  hooks.localAddresses = [](const std::vector<std::string>& advertise, const std::string& iface) {
    return directzone::LocalAddresses(advertise, iface);
  };
  hooks.encodeIP = [](const std::string& ip) { return directzone::EncodeIP(ip); };
  return hooks;
}

}  // namespace orvo::cmd
