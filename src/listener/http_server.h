// The HTTP/1.1 server over the ChanListener: plain, TLS and relayed connections alike. Request
// heads and bodies are read without a thread per connection; each request's handler then runs
// on a thread of a capped pool, and its answer goes out from the connection's own strand as far
// as the socket does not take it at once, so idle, slow and non-reading clients cost no threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "listener/chan_listener.h"
#include "listener/client_wait.h"
#include "listener/http.h"

namespace orvo::listener {

namespace detail {
struct ServerState;
}

// Serve's result once Shutdown or Close was called.
inline constexpr base::Sentinel ErrServerClosed{"http: Server closed"};

struct ServerOptions {
  // From the connection's first byte (or a keep-alive connection's next one) to the end of the
  // request head; also bounds the TLS handshake.
  std::chrono::milliseconds readHeaderTimeout{std::chrono::seconds(10)};
  // How long a keep-alive connection may wait for its next request; a relayed one waits less,
  // since it holds one of the relay's few streams.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
  std::chrono::milliseconds tunnelIdleTimeout{std::chrono::seconds(30)};
  // A request body must arrive within this from the end of its head, plus one second for every
  // floorRate bytes it has sent so far: it earns its time as its bytes arrive, never by the
  // size it announces, so a trickle cannot hold its place while an upload over a slow link still
  // has its time.
  std::chrono::milliseconds readBodyTimeout{std::chrono::seconds(10)};
  // Bytes per second: a body that arrives, or an answer that its client takes, at least this
  // fast keeps its place when places run short (see giveWayAfter). A request head has no rate of
  // its own: it is owed whole from its first byte.
  std::size_t floorRate = 16 * 1024;
  // How long one batch of a response (at most a few hundred KiB) may take to go out: the whole
  // of a short answer, a floor rate for a long one.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};
  // Connections served at once. When full, connections that wait on their clients give way to
  // a new one in the order of GiveWayRank: first those whose client has moved no byte of its
  // request or answer for giveWayAfter while behind, then those whose head has been arriving for
  // giveWayAfter or more, or whose body or answer moves slower than floorRate by giveWayAfter or
  // more, then keep-alive connections idling between requests, then bodies behind by less; the
  // furthest behind first within each. A request a handler works on, a head arriving for less
  // than giveWayAfter and an answer whose client keeps up with the floor rate keep their places.
  // With none to give way, a new connection from elsewhere is refused (503 with Retry-After where
  // a head can be written: not over TLS) and a loopback one waits in the listener's queue.
  std::size_t maxConnections = 4096;
  std::chrono::milliseconds giveWayAfter = GiveWayAfter;
  // What one client address may hold, a sixteenth of the places, so that a handful of addresses
  // cannot take them all. A connection past it has that address's own connections give way in
  // the same order (idle ones included), and is refused only when none of them can. Relayed
  // connections all come through the tunnel, which bounds them itself, and the machine's own
  // address (127.0.0.1, ::1) carries its local clients (the health check, a proxy in front):
  // neither is counted by address.
  std::size_t maxConnectionsPerAddress = 256;
  // Unfinished request heads (TLS hellos included, until their handshake is done) one client
  // address may have the server wait on at once, well below its places: a head that comes whole
  // in one read never waits, so only a client that sends its heads in pieces meets this. A head
  // past it is refused (503 with Retry-After; a TLS hello is closed). Counted as
  // maxConnectionsPerAddress is.
  std::size_t maxHeadsPerAddress = 32;
  // The same for all relayed connections together (their hellos aside): the relay names no
  // client, and its streams are few (512), so that heads sent in pieces hold an eighth of them
  // at most and leave the rest to new clients. As one client could hold them all, a relayed head
  // past it has the one arriving longest, for giveWayAfter or more, give way; only when none has
  // is it refused.
  std::size_t maxRelayedHeads = 64;
  // Places only loopback peers may take, so a local health check and the owner can always get
  // in: a connection from elsewhere (relayed ones too) that finds only these left is refused
  // unless one waiting on its client gives way.
  std::size_t loopbackReserve = 64;
  // Handlers running at once; further requests wait for a free thread.
  std::size_t maxHandlers = 256;
  std::size_t maxHeaderBytes = 1 << 20;
  // A request body is read whole before its handler runs, so no handler thread waits on a
  // client; past this many bytes the rest is left unread and the handler's reads fail with
  // ErrBodyTooLarge. Bodies being read count against the head budget below.
  std::size_t maxBodyBytes = 1 << 20;
  // Memory that unfinished request heads and bodies may hold together, beyond the first 16 KiB
  // of each connection; a head that would pass it is refused with 431, a body with 503.
  std::size_t headBudgetBytes = 64 << 20;
  // Threads that drive the connections' I/O, each with an event loop of its own; a connection
  // stays on one of them, given in turn.
  int ioThreads = 2;
  // Requests whose handler answers at once, waiting on nothing, with a short answer (a health
  // probe): on a plain connection they are served on the I/O thread that read them, so they cost
  // no hand-off to a handler thread and never wait behind busy handlers. What the socket does not
  // take at once goes out from the connection's strand, as any answer's rest does.
  std::function<bool(std::string_view method, std::string_view target)> answersAtOnce;
  // Handshake failures and handler crashes go here (the process logger when absent).
  std::optional<base::Logger> log;
};

class HTTPServer {
 public:
  explicit HTTPServer(Handler handler, ServerOptions opts = {});
  // Close, then waits for the running handlers.
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Serves the listener's connections until Shutdown or Close (ErrServerClosed) or until the
  // listener fails.
  base::Result<void> Serve(ChanListener& l);
  // Graceful drain: closes the listener, drops idle connections, lets running requests finish
  // (no keep-alive after them) and waits for them up to timeout; ErrDeadlineExceeded when some
  // were still running. Taken-over connections are told through their context.
  base::Result<void> Shutdown(std::chrono::milliseconds timeout);
  // Stops at once: closes the listener and every connection and ends every request's context.
  void Close();

 private:
  std::unique_ptr<detail::ServerState> impl_;
};

}  // namespace orvo::listener
