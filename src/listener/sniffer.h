// The acceptor on the listening port: routes each connection by its first byte to TLS or plain
// HTTP and pushes it into the ChanListener; refuses plain HTTP from other hosts while secure
// connections are required.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "listener/chan_listener.h"
#include "listener/conn.h"
#include "listener/tcp_listener.h"

namespace orvo::listener {

// The whole answer to a refused plain connection.
extern const std::string_view UpgradeRequiredResponse;

class Sniffer {
 public:
  // tls is the configuration of every TLS connection taken on the port; sink must outlive this.
  Sniffer(TCPListener tcp, TLSConfig tls, ChanListener& sink);
  // Closes the listener and drops connections still being routed. Serve must have returned, and
  // the sink must be closed or served (a routed connection may be waiting for room in it).
  ~Sniffer();
  Sniffer(const Sniffer&) = delete;
  Sniffer& operator=(const Sniffer&) = delete;

  // Set before Serve. Whether plain HTTP from other hosts is refused; asked for every plain
  // connection, absent means never.
  std::function<bool()> RequireTLS;
  // Set before Serve. Where routing is logged; absent means no logging.
  std::optional<base::Logger> Log;
  // Set before Serve. Which peers count as this host (the loopback test unless replaced).
  std::function<bool(std::string_view remoteAddr)> IsLoopback = IsLoopbackPeer;
  // Set before Serve. How long a connection may take to send its first byte before it is closed
  // unanswered.
  std::chrono::milliseconds FirstByteLimit = std::chrono::seconds(10);
  // Set before Serve. Connections held at once from their accept until the HTTP server's queue
  // takes them (waiting for a first byte, being refused, routed): past it the client address
  // holding the most gives way, its connection held longest (see HeldConns). The run command
  // sets it from the open-file limit (FrontLimits::routing).
  std::size_t MaxHeld = 4096;

  // The accept loop; returns the accept error that ends it (none after Close). Routing of each
  // connection runs apart from it, so a slow first byte never holds it up.
  base::Result<void> Serve();
  // Moves the accept loop to tcp and closes the old listener; Serve goes on.
  void Rebind(TCPListener tcp);
  // Stops the accept loop (Serve returns without error) and closes the listening socket;
  // connections routed but not yet handed over are closed.
  void Close();
  // The address of the current listener ("0.0.0.0:41400").
  std::string Addr() const;

 private:
  struct Router;
  std::shared_ptr<TCPListener> current() const;

  mutable std::mutex mu_;
  std::shared_ptr<TCPListener> tcp_;
  bool closed_ = false;
  std::unique_ptr<Router> router_;
};

}  // namespace orvo::listener
