// The relay tunnel: keeps one authenticated, multiplexed connection to the assigned relay up
// and hands every stream the relay opens to the HTTP server as a relayed TLS connection.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "listener/chan_listener.h"
#include "listener/conn.h"
#include "tunnel/mux_session.h"

namespace orvo::tunnel {

using SystemTime = std::chrono::system_clock::time_point;

// A relay to connect to, as the cloud assigns it.
struct Assignment {
  std::string endpoint;  // "host:port"
  std::string token;
  std::optional<SystemTime> expiresAt;  // when the cloud said
};

// The source of relay assignments.
class Provider {
 public:
  virtual ~Provider() = default;
  // The cached assignment, if any.
  virtual std::optional<Assignment> Endpoint() = 0;
  // Asks the cloud for a new one and caches it.
  virtual base::Result<Assignment> Refresh(const base::Context& ctx) = 0;
};

enum class WaitKind { Reconnect, Renewal };

// The clock of the tunnel's waits (replaced in tests).
struct Timing {
  std::function<SystemTime()> now = [] { return std::chrono::system_clock::now(); };
  // Waits d, cut short when ctx ends; false when it ended.
  std::function<bool(const base::Context& ctx, Duration d, WaitKind kind)> sleep =
      [](const base::Context& ctx, Duration d, WaitKind) { return ctx.Sleep(d); };
};

// A refused authentication; its text is "relay auth failed: " and the detail.
inline constexpr base::Sentinel ErrAuthRefused{"relay auth failed"};

// The multiplexer settings of the relay connection.
mux::Config RelayMuxConfig();

struct ClientOptions {
  Provider& provider;
  // Put on every relayed stream (null: the streams stay plain, for tests).
  listener::TLSConfig tlsConfig;
  listener::ChanListener& sink;
  // TLS server name towards the relay; empty: the endpoint's host.
  std::string ctlName;
  base::Logger log;
  mux::Config mux = RelayMuxConfig();
  Timing timing{};
};

class Client {
 public:
  explicit Client(ClientOptions opts) : o_(std::move(opts)) {}

  // Keeps a relay session up until ctx ends, waiting 1, 2, 4 ... 60 s between attempts.
  void Run(const base::Context& ctx);
  // From the relay's AuthOK until that session ends.
  bool Connected() const { return connected_; }

 private:
  base::Result<void> session(const base::Context& ctx, const Assignment& a);
  void controlLoop(const base::Context& ctx, mux::Session& mux, mux::Stream& ctl, SystemTime expiry);
  // Reads the control stream until it ends, closing the session when the relay asks for a drain.
  void readControl(mux::Session& mux, mux::Stream& ctl);
  // Runs body on one of the session's threads: a fault there is logged and ends the session.
  void guardSession(mux::Session& mux, const std::function<void()>& body);

  ClientOptions o_;
  std::atomic<bool> connected_{false};
};

}  // namespace orvo::tunnel
