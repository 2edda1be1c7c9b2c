/*
 * Runs one tunnel client per activation and lets other threads ask whether it is connected. A run
 * takes a TLS context, builds the relay provider, the source and the client on its own stack,
 * publishes the client's address in a shared record, and stays in Run until that returns. The
 * record's mutex guards the address, so the connected callback sees either no tunnel or one that
 * is still alive.
 */
#include "main/relay_tunnel.h"

#include <memory>
#include <mutex>

#include "main/foundation.h"
#include "main/listening.h"

namespace orvo::cmd {

namespace {

tunnel::Assignment ToTunnel(const cloud::RelayProvider::Assignment& a) {
  tunnel::Assignment out{a.endpoint, a.token, std::nullopt};
  // A zero time point means that no expiry was given; copied as it is, it would read as an expiry
  // in 1970.
  if (a.expiresAt != std::chrono::system_clock::time_point{}) out.expiresAt = a.expiresAt;
  return out;
}

}  // namespace

std::optional<tunnel::Assignment> CloudRelaySource::Endpoint() {
  auto a = relays_.Endpoint();
  if (!a.ok) return std::nullopt;
  return ToTunnel(a);
}

base::Result<tunnel::Assignment> CloudRelaySource::Refresh(const base::Context& ctx) {
  auto a = relays_.Refresh(ctx);
  if (!a) return base::Fail(a.error());
  return ToTunnel(*a);
}

claimed::Relay relayTunnel(Foundation& f, Listening& l) {
  // The tunnel of the current run, if one runs; read by the network status from other threads.
  struct Current {
    std::mutex mu;
    tunnel::Client* tunnel = nullptr;
  };
  auto current = std::make_shared<Current>();
  return claimed::Relay{
      .run =
          [&f, &l, current](const base::Context& ctx, cloud::Client& client) {
            auto tls = l.deferred.TLSConfig();
            if (!tls) return f.log->Error("Relay tunnel: " + tls.error().Message());
            cloud::RelayProvider relays(client);
            CloudRelaySource source(relays);
            tunnel::Client tun(tunnel::ClientOptions{
                .provider = source,
                .tlsConfig = listener::TLSConfig(tls->release(), SSL_CTX_free),
                .sink = *l.chan,
                .ctlName = "",
                .log = *f.log,
            });
            {
              std::lock_guard lock(current->mu);
              current->tunnel = &tun;
            }
            tun.Run(ctx);
            // Waits for a connected call that is still using the client. Locals are destroyed in
            // reverse order, so the lock goes first and the client after it, when the address is
            // already withdrawn.
            std::lock_guard lock(current->mu);
            current->tunnel = nullptr;
          },
      .connected =
          [current] {
            std::lock_guard lock(current->mu);
            return current->tunnel && current->tunnel->Connected();
          },
  };
}

}  // namespace orvo::cmd
