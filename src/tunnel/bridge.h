// Relayed streams handed to the HTTP server as sockets: each stream is bridged into one end of a
// socket pair, whose other end becomes the server's connection. One event loop pumps every
// bridge both ways, so a relayed connection costs no thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "listener/conn.h"
#include "tunnel/mux_session.h"

namespace orvo::tunnel {

class BridgeSet {
 public:
  // A stream whose server side has closed while the relay keeps it open is reset after grace. A
  // fault while one stream is pumped is logged to log and ends that stream only.
  explicit BridgeSet(base::Logger log = base::DefaultLogger(),
                     std::chrono::milliseconds grace = std::chrono::seconds(30));
  // Resets the streams still bridged and ends the loop.
  ~BridgeSet();
  BridgeSet(const BridgeSet&) = delete;
  BridgeSet& operator=(const BridgeSet&) = delete;

  // Starts pumping the stream; answers the relayed connection for the HTTP server, which
  // reports remoteAddr as its peer.
  base::Result<listener::Conn> Add(mux::StreamPtr stream, std::string remoteAddr);
  // Resets up to n streams to make room for new ones, in the order in which the HTTP server's
  // own connections give way (listener::GiveWayRank): first those whose server side has closed,
  // then those whose client takes nothing, then those behind what they owe (a head arriving for
  // longer than the patience, a body or answer behind the floor rate), then those idle between
  // requests with nothing on its way, then bodies just behind. Asks at once; the loop does it
  // soon after, and while fewer than n could give way it looks again as connections fall behind,
  // until n streams have ended, of themselves or reset (a later call asks for the larger).
  void MakeRoom(std::size_t n);
  // Bridges not yet ended.
  std::size_t Live() const;

 private:
  class Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace orvo::tunnel
