#include "listener/sniffer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/guarded.h"
#include "listener/held_conns.h"

namespace orvo::listener {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string_view UpgradeRequiredResponse =
    "HTTP/1.1 426 Upgrade Required\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n"
    "Content-Length: 194\r\n"
    "\r\n"
    "This server only accepts secure connections (the secureConnections preference is set to required). "
    "Reconnect over HTTPS, or from the server itself via http://127.0.0.1 to change the preference.\n";

namespace {

constexpr auto RefusalWriteTimeout = 5s;
constexpr unsigned char TLSHandshakeRecord = 0x16;

// Small writes (chunks, interim answers) go out at once, and keep-alive probes every 15 s find
// peers that vanished without closing.
void TuneAccepted(int fd) {
  int one = 1, period = 15;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

// One accepted connection waiting for its first byte, or for its refusal to be written. Its
// socket and its timer complete apart, and both may have completed before either handler runs:
// each acts only while the connection is still in the stage it was started for, so whichever
// comes second finds the stage over and does nothing (the socket may be handed on by then).
struct Pending {
  enum class Stage { FirstByte, Refusing, Over };
  Pending(asio::io_context& ioc, int fd, std::string peer, HeldConns::PlaceRef place)
      : sock(ioc, asio::generic::stream_protocol(AF_INET, IPPROTO_TCP), fd),
        timer(ioc),
        peer(std::move(peer)),
        place(std::move(place)) {}
  asio::generic::stream_protocol::socket sock;
  asio::steady_timer timer;
  std::string peer;
  Stage stage = Stage::FirstByte;
  HeldConns::PlaceRef place;  // given back before the socket closes
};

// The client has reset the connection, or it was shut down to give way: nothing it sent is
// answered, so it is closed unrouted. A client that only ended its sending is still answered.
bool PeerGone(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace

// The routing side: one I/O thread that waits for first bytes without a thread per connection,
// and one that hands routed connections to the sink, so that a full sink holds up only the
// connections waiting for room, never the first bytes and refusals of the others.
struct Sniffer::Router {
  Router(Sniffer& s, TLSConfig tls, ChanListener& sink) : owner(s), tls(std::move(tls)), sink(sink) {}
  ~Router() {
    // A stop also ends a loop's pause after a fault at once.
    work.reset();
    ioc.stop();
    thread.request_stop();
    if (thread.joinable()) thread.join();
    held.Stop();
    pusher.request_stop();
    if (pusher.joinable()) pusher.join();
  }

  // Starts both threads, once; log takes what escapes a handler, which ends that connection
  // only.
  void start(const base::Logger& log) {
    std::call_once(started, [&] {
      held.SetLimit(owner.MaxHeld);
      thread = std::jthread([this, log](std::stop_token st) {
        base::RunLoop(
            log, "Listener: routing loop", [&] { ioc.run(); }, st);
      });
      pusher = std::jthread([this, log](std::stop_token st) {
        base::RunLoop(
            log, "Listener: hand-over loop", [&] { pushLoop(); }, st);
      });
    });
  }

  // Queues a routed connection for the sink, in its place; never waits.
  void hand(const Pending& p, Conn c) { held.Queue(p.place, std::move(c)); }

  // Pushes routed connections in order, each waiting for room (or closed once the sink is); one
  // whose client has gone meanwhile is closed instead.
  void pushLoop() {
    while (auto c = held.Next()) {
      if (!PeerGone(c->Fd())) sink.Push(std::move(*c));
    }
  }

  void route(int fd, std::string peer, HeldConns::PlaceRef place) {
    asio::post(ioc, [this, fd, peer = std::move(peer), place = std::move(place)]() mutable {
      std::shared_ptr<Pending> p;
      try {
        p = std::make_shared<Pending>(ioc, fd, std::move(peer), std::move(place));
      } catch (const boost::system::system_error&) {
        place.reset();
        ::close(fd);
        return;
      }
      limit(p, owner.FirstByteLimit);
      awaitFirstByte(p);
    });
  }

  // Ends the connection's present stage after d unless it is over by then: the socket's
  // operation is cancelled, and the connection is dropped once nothing holds it.
  static void limit(const std::shared_ptr<Pending>& p, std::chrono::milliseconds d) {
    p->timer.expires_after(d);
    p->timer.async_wait([p, stage = p->stage](boost::system::error_code ec) {
      if (ec || p->stage != stage) return;
      p->stage = Pending::Stage::Over;
      boost::system::error_code ignored;
      p->sock.cancel(ignored);
    });
  }

  // The stage p was in is over: its timer lets go of it.
  static void settle(Pending& p) {
    p.stage = Pending::Stage::Over;
    p.timer.cancel();
  }

  void awaitFirstByte(const std::shared_ptr<Pending>& p) {
    p->sock.async_wait(asio::socket_base::wait_read, [this, p](boost::system::error_code ec) {
      // Silent past the limit: dropped unanswered.
      if (ec || p->stage != Pending::Stage::FirstByte) return;
      if (PeerGone(p->sock.native_handle())) return settle(*p);
      unsigned char first = 0;
      ssize_t n = ::recv(p->sock.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return awaitFirstByte(p);
      settle(*p);
      if (n <= 0) return;  // closed or failed before its first byte
      dispatch(p, first);
    });
  }

  // The connection's socket for the HTTP server, which owns it from now on.
  static std::optional<Conn> handOver(Pending& p) {
    boost::system::error_code ec;
    int fd = p.sock.release(ec);
    if (ec) return std::nullopt;
    return Conn(fd, p.peer);
  }

  // The first byte is only peeked, so the TLS layer and the HTTP parser read the stream unchanged.
  void dispatch(const std::shared_ptr<Pending>& p, unsigned char first) {
    if (first == TLSHandshakeRecord) {
      if (!tls) return;
      if (owner.Log) owner.Log->Verbose("Listener: TLS connection from " + p->peer);
      if (auto c = handOver(*p)) hand(*p, ServerTLS(std::move(*c), tls));
      return;
    }
    if (owner.RequireTLS && owner.RequireTLS() && !owner.IsLoopback(p->peer)) {
      if (owner.Log) owner.Log->Debug("Listener: refused plain HTTP from " + p->peer + " — TLS required");
      refuse(p);
      return;
    }
    if (owner.Log) owner.Log->Verbose("Listener: plain HTTP connection from " + p->peer);
    if (auto c = handOver(*p)) hand(*p, std::move(*c));
  }

  // Writes the 426 answer without reading the request, then closes whatever the write returned.
  void refuse(const std::shared_ptr<Pending>& p) {
    p->stage = Pending::Stage::Refusing;
    limit(p, RefusalWriteTimeout);
    asio::async_write(p->sock, asio::buffer(UpgradeRequiredResponse.data(), UpgradeRequiredResponse.size()),
                      [p](boost::system::error_code, std::size_t) { settle(*p); });
  }

  Sniffer& owner;
  TLSConfig tls;
  ChanListener& sink;
  // Before the I/O context: the routing handlers it drops at the end hold places.
  HeldConns held{4096};
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::once_flag started;
  std::jthread thread;
  std::jthread pusher;
};

Sniffer::Sniffer(TCPListener tcp, TLSConfig tls, ChanListener& sink)
    : tcp_(std::make_shared<TCPListener>(std::move(tcp))),
      router_(std::make_unique<Router>(*this, std::move(tls), sink)) {}

Sniffer::~Sniffer() {
  Close();
  router_.reset();
}

std::shared_ptr<TCPListener> Sniffer::current() const {
  std::lock_guard lock(mu_);
  return tcp_;
}

base::Result<void> Sniffer::Serve() {
  router_->start(Log ? *Log : base::DefaultLogger());
  auto backoff = 5ms;
  HeldConns& held = router_->held;
  for (;;) {
    // Only while every place is held by connections already giving way: they go in a moment.
    if (!held.WaitForRoom()) return {};
    std::shared_ptr<TCPListener> l;
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      l = tcp_;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(l->Fd(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      {
        std::lock_guard lock(mu_);
        if (closed_) return {};
        if (tcp_ != l) continue;  // rebound meanwhile: go on with the new listener
      }
      // Running out of descriptors or memory passes; ending the server for it would not.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        if (Log) Log->Warn("Listener: accept failed — retrying", {base::Attr("err", std::strerror(err))});
        std::this_thread::sleep_for(backoff);
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
        continue;
      }
      return base::Fail(base::Error("accept tcp " + l->Addr() + ": " + std::strerror(err), nullptr, err));
    }
    backoff = 5ms;
    TuneAccepted(fd);
    std::string peer = PeerAddr(fd);
    auto place = held.Take(fd, PeerHost(peer));
    router_->route(fd, std::move(peer), std::move(place));
  }
}

void Sniffer::Rebind(TCPListener tcp) {
  auto next = std::make_shared<TCPListener>(std::move(tcp));
  std::shared_ptr<TCPListener> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(tcp_, next);
  }
  old->Shutdown();
}

void Sniffer::Close() {
  std::shared_ptr<TCPListener> l;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    l = tcp_;
  }
  l->Shutdown();
  router_->held.Stop();
}

std::string Sniffer::Addr() const { return current()->Addr(); }

}  // namespace orvo::listener
