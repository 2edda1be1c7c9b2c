// A WebSocket over a connection taken over from the HTTP server. The connection is driven on its
// own strand: one read loop, and a write queue with one write in flight and a time limit per
// frame, so plain, TLS and relayed streams are never read or written from two threads at once.
// The owner runs on that strand too (its callbacks, Post and a timer) and holds no thread while
// the socket lives; work that may block goes to RunBlocking. Every queued frame, the answers to
// the peer's pings included, counts against one write budget: a peer that does not read what it
// asks for is closed, so its queue cannot grow without bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/ws_codec.h"
#include "base/context.h"
#include "listener/http.h"

namespace orvo::api::ws {

// The frame bytes that may wait unwritten on one socket.
inline constexpr std::size_t WriteBudget = 1 << 20;
// The close code when a peer outruns the write budget.
inline constexpr uint16_t ClosePolicy = 1008;

// What the socket tells its owner; every callback runs on the connection's strand and must be
// quick.
struct Callbacks {
  // A text or binary message, whole.
  std::function<void(std::string&& payload)> message;
  // The payload of a pong.
  std::function<void(std::string_view payload)> pong;
  // Something changed that the owner may wait for: a frame written, the end, the WakeAt time.
  std::function<void()> wake;
};

class Socket {
 public:
  // Answers a request that is no valid version-13 handshake (426 without the upgrade headers,
  // 400 for a bad version or key) or whose Origin originOK refuses (403), and returns null;
  // otherwise takes the connection over and queues the 101 answer.
  // Past those checks admit decides last: when it refuses, the answer is 429.
  static std::unique_ptr<Socket> Accept(listener::Request& r, listener::ResponseWriter& w,
                                        const std::function<bool(std::string_view origin)>& originOK,
                                        const std::function<bool()>& admit, std::chrono::milliseconds writeLimit);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Starts the read loop; callbacks run from here until the socket is destroyed.
  void Start(Callbacks cb);
  // Queues one frame; false once the connection has ended or is closing. A frame past the write
  // budget closes the socket with ClosePolicy instead.
  bool Send(Opcode op, std::string payload);
  // Runs f on the connection's strand, outside every callback.
  void Post(std::function<void()> f);
  // The same as a function that stays usable from any thread after the socket is gone.
  std::function<void(std::function<void()>)> Poster() const;
  // On the strand: the wake callback runs at t (the one pending time is replaced).
  void WakeAt(std::chrono::steady_clock::time_point t);
  // Runs f on a thread that may block; it reports back through Post.
  void RunBlocking(std::function<void()> f);
  // Frames queued and not yet written.
  std::size_t Backlog() const;
  // Sends a close frame (only the first call counts) and ends the connection once the peer
  // answers it, or soon after.
  void Close(uint16_t code, std::string_view reason);
  // The read loop has ended: the peer closed, the connection broke, a frame was refused or a
  // write failed or passed its limit.
  bool Ended() const;
  // Ends when the HTTP server shuts down.
  const base::Context& Ctx() const;

  struct Impl;

 private:
  explicit Socket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvo::api::ws
