// Relayed streams handed to the HTTP server as sockets: each stream is pumped both ways into
// one end of a socket pair, whose other end becomes the server's connection.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "listener/conn.h"
#include "tunnel/mux_session.h"

namespace orvo::tunnel {

class BridgeSet {
 public:
  BridgeSet();
  // Ends every bridge and waits for its pumps.
  ~BridgeSet();
  BridgeSet(const BridgeSet&) = delete;
  BridgeSet& operator=(const BridgeSet&) = delete;

  // Starts pumping the stream; answers the relayed connection for the HTTP server, which
  // reports remoteAddr as its peer.
  base::Result<listener::Conn> Add(mux::StreamPtr stream, std::string remoteAddr);
  // Bridges whose pumps still run.
  std::size_t Live();

 private:
  struct Bridge;
  std::mutex mu_;
  std::list<std::unique_ptr<Bridge>> bridges_;
};

}  // namespace orvo::tunnel
