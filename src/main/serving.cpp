/*
 * Puts the port sniffer in front of the HTTP server, with a channel listener between them. The
 * sniffer owns the TCP listener and is started first; the HTTP server takes its connections from
 * the channel once startServing runs. Each of the two loops leaves its final result in
 * ServeErrors, where Wait picks up the first.
 */
#include "main/serving.h"

#include "listener/front_limits.h"
#include "main/foundation.h"
#include "main/listening.h"
#include "main/network.h"

namespace orvo::cmd {

void ServeErrors::Put(base::Result<void> r) {
  {
    std::lock_guard lock(mu_);
    results_.push_back(std::move(r));
  }
  // Notified after the lock is released, so a woken waiter need not block on it again.
  cv_.notify_all();
}

std::optional<base::Result<void>> ServeErrors::Wait(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!ctx.Wait(lock, cv_, [&] { return !results_.empty(); })) return std::nullopt;
  // Copied and left in the queue, so a later Wait returns the same first result.
  return results_.front();
}

base::Result<void> startHTTP(Foundation& f, Listening& l, Network& n, Serving& sv, base::Tasks& tasks) {
  // The connections stay well below the open-file limit, which run raised to its maximum.
  const listener::FrontLimits limits = listener::FrontLimitsFor(listener::OpenFileLimit());
  listener::ServerOptions httpOpts;
  httpOpts.log = *f.log;
  httpOpts.answersAtOnce = api::Server::AnswersAtOnce;
  httpOpts.maxConnections = limits.served;
  httpOpts.maxConnectionsPerAddress = limits.perAddress;
  httpOpts.loopbackReserve = limits.loopbackReserve;
  sv.http.emplace(sv.api->Handler(), httpOpts);
  auto tlsCtx = l.tlsContextMade.get();
  // A TLS context that could not be made ends the start here, before any task is spawned.
  if (!tlsCtx) return base::Fail(tlsCtx.error());
  sv.sniffer.emplace(std::move(*l.tcp), listener::TLSConfig(tlsCtx->release(), SSL_CTX_free), *l.chan);
  // The listener was moved into the sniffer, so the emptied holder is cleared.
  l.tcp.reset();
  discovery::NetworkRuntime& net = *n.net;
  sv.sniffer->RequireTLS = [&net] { return net.RequireTLS(); };
  sv.sniffer->Log = *f.log;
  sv.sniffer->MaxHeld = limits.routing;
  // Known before the first connection is routed: connections wait in the backlog since the bind.
  net.ReadTLSRequirement();
  // The accept loop is not given the run context; closing the sniffer is what ends it, so that its
  // task can be joined.
  tasks.OnStop([&sv] { sv.sniffer->Close(); });
  tasks.Spawn("network runtime", [&net](const base::Context& ctx, base::TaskState&) { net.Run(ctx); });
  tasks.Spawn("port sniffer",
              [&sv](const base::Context&, base::TaskState&) { sv.serveErrors.Put(sv.sniffer->Serve()); });
  return {};
}

void startServing(Foundation& f, Listening& l, Serving& sv, base::Tasks& tasks) {
  // Serve ignores the run context too and is ended by this Close.
  tasks.OnStop([&sv] { sv.http->Close(); });
  tasks.Spawn("HTTP server", [&f, &l, &sv](const base::Context&, base::TaskState&) {
    f.log->Info("Listening on " + l.listenAddr);
    sv.serveErrors.Put(sv.http->Serve(*l.chan));
  });
}

}  // namespace orvo::cmd
