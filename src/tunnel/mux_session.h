// A yamux stream multiplexer over one transport: many ordered byte streams, each with its own
// flow-control window, plus pings and go-away. Either role; the relay tunnel runs the server
// role (even stream ids), the tests and the benchmark also the client role.
//
// Against a hostile peer its memory stays bounded: data past a stream's window, unknown frame
// types or versions, impossible lengths and a peer that stops reading our replies end the
// session; streams beyond the accept backlog are reset, and so are those past the live cap.
// Data waiting for a peer that reads slowly is bounded per session, not only per stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "tunnel/transport.h"
#include "wire/frame.h"

namespace orvo::tunnel::mux {

using namespace std::chrono_literals;

struct Config {
  std::size_t acceptBacklog = 256;
  bool enableKeepAlive = true;
  Duration keepAliveInterval = 30s;
  // Each transport write must finish within it; a ping unanswered for as long ends the session.
  Duration connectionWriteTimeout = 15s;
  uint32_t maxStreamWindow = 1 << 20;
  // An opened stream the peer has not acknowledged by then ends the session.
  Duration streamOpenTimeout = 75s;
  // A stream closed on our side that the peer has not closed by then is reset.
  Duration streamCloseTimeout = 300s;
  // Streams alive at once (accepted, waiting to be accepted or opened); more are reset.
  std::size_t maxStreams = 512;
};

enum class Role { Client, Server };

inline constexpr base::Sentinel ErrSessionShutdown{"session shutdown"};
inline constexpr base::Sentinel ErrStreamReset{"stream reset"};
inline constexpr base::Sentinel ErrStreamClosed{"stream closed"};
inline constexpr base::Sentinel ErrRemoteGoAway{"remote end is not accepting connections"};
inline constexpr base::Sentinel ErrProtocol{"yamux protocol error"};
inline constexpr base::Sentinel ErrKeepAliveTimeout{"keepalive timeout"};

class Core;

// One stream: blocking reads and writes, safe to read on one thread while writing on another;
// or, for an event loop, reads and writes that never wait and a watcher told of every change.
class Stream final : public wire::Reader, public wire::Writer, public std::enable_shared_from_this<Stream> {
 public:
  ~Stream() override;
  uint32_t ID() const { return id_; }

  // At least one byte, or 0 once the peer closed its side and everything was read.
  base::Result<std::size_t> ReadSome(std::span<char> into) override;
  // Queues everything for the connection's writer, waiting for window as the peer grants it
  // and for the queue to shrink.
  base::Result<void> WriteAll(std::string_view bytes) override;
  // What has arrived, without waiting: nothing when there is nothing yet, else as ReadSome.
  base::Result<std::optional<std::size_t>> TryRead(std::span<char> into);
  // Queues what the peer's window and the queue take now, without waiting; answers how much.
  base::Result<std::size_t> TryWrite(std::string_view bytes);
  // How much TryWrite would take now: 0 while the peer's window is shut or the session holds all
  // it queues for its streams (the watcher is told when either changes), and as much as it is
  // offered once writes are refused (TryWrite then tells why).
  std::size_t WriteRoom();
  // Called whenever the stream may have become readable or writable, or ended; empty: no one.
  // It runs on the session's threads and the stream's callers, under the stream's lock, so it
  // only takes note (and never calls the stream).
  void Watch(std::function<void()> changed);
  // Half-close: no more writes; reads go on until the peer closes too.
  void CloseWrite();
  // Abandons the stream at once (the peer sees a reset).
  void Reset();

 private:
  friend class Core;
  struct State;
  Stream(std::shared_ptr<Core> core, uint32_t id, uint32_t maxWindow);
  // Moves what was received into into (the lock held); sets grant to the window to give back.
  base::Result<std::size_t> takeLocked(std::span<char> into, uint32_t& grant);
  void sendGrant(uint32_t grant);
  // Queues what the session's budget takes of bytes, which the window and the stream's queue
  // took when it had own queued; answers how much.
  std::size_t queue(std::string_view bytes, std::size_t own);
  std::size_t roomLocked() const;

  std::shared_ptr<Core> core_;
  const uint32_t id_;
  std::unique_ptr<State> st_;
};

using StreamPtr = std::shared_ptr<Stream>;

class Session {
 public:
  // Starts the session's reader and its housekeeping (control frames, keep-alive, time limits).
  Session(std::unique_ptr<Transport> transport, Role role, Config config);
  // Closes the session and joins its threads; not from a thread of the session.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  base::Result<StreamPtr> Open();
  // Waits for the next stream the peer opened; fails once the session is shut down.
  base::Result<StreamPtr> Accept();
  // Round-trip time of one ping.
  base::Result<Duration> Ping();
  // Tells the peer that no more streams are accepted; further ones are reset.
  void GoAway();
  // Shuts the session down: every stream and Accept fail from now on. Safe from any thread.
  void Close();
  bool IsClosed() const;
  // Why the session shut down (empty while it runs).
  base::Error CloseReason() const;
  // A context that ends when the session shuts down.
  const base::Context& Done() const;
  // Streams alive at this moment.
  std::size_t NumStreams() const;
  // Memory that streams' data waiting for the connection's writer takes now.
  std::size_t HeldForWriter() const;
  // The transport's peer as "host:port".
  std::string PeerAddr() const;

 private:
  std::shared_ptr<Core> core_;
  std::jthread reader_;
  std::jthread housekeeper_;
  std::jthread writer_;
};

}  // namespace orvo::tunnel::mux
