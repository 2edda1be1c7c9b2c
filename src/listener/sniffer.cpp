#include "listener/sniffer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/guarded.h"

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
  Pending(asio::io_context& ioc, int fd, std::string peer)
      : sock(ioc, asio::generic::stream_protocol(AF_INET, IPPROTO_TCP), fd), timer(ioc), peer(std::move(peer)) {}
  asio::generic::stream_protocol::socket sock;
  asio::steady_timer timer;
  std::string peer;
  Stage stage = Stage::FirstByte;
};

}  // namespace

// The routing side: one I/O thread that waits for first bytes without a thread per connection,
// and one that hands routed connections to the sink, so that a full sink holds up only the
// connections waiting for room, never the first bytes and refusals of the others.
struct Sniffer::Router {
  Router(Sniffer& s, TLSConfig tls, ChanListener& sink) : owner(s), tls(std::move(tls)), sink(sink) {}
  ~Router() {
    work.reset();
    ioc.stop();
    if (thread.joinable()) thread.join();
    {
      std::lock_guard lock(pushMu);
      stopping = true;
    }
    pushCv.notify_all();
    if (pusher.joinable()) pusher.join();
  }

  // Starts both threads, once; log takes what escapes a handler, which ends that connection
  // only.
  void start(const base::Logger& log) {
    std::call_once(started, [&] {
      thread = std::jthread([this, log] { base::RunLoop(log, "Listener: routing loop", [&] { ioc.run(); }); });
      pusher = std::jthread([this, log] { base::RunLoop(log, "Listener: hand-over loop", [&] { pushLoop(); }); });
    });
  }

  // Queues a routed connection for the sink; never waits.
  void hand(Conn c) {
    {
      std::lock_guard lock(pushMu);
      routed.push_back(std::move(c));
    }
    pushCv.notify_all();
  }

  // Pushes routed connections in order, each waiting for room (or closed once the sink is).
  void pushLoop() {
    std::unique_lock lock(pushMu);
    for (;;) {
      pushCv.wait(lock, [&] { return stopping || !routed.empty(); });
      if (routed.empty()) return;
      Conn c = std::move(routed.front());
      routed.pop_front();
      lock.unlock();
      sink.Push(std::move(c));
      lock.lock();
    }
  }

  void route(int fd, std::string peer) {
    asio::post(ioc, [this, fd, peer = std::move(peer)]() mutable {
      std::shared_ptr<Pending> p;
      try {
        p = std::make_shared<Pending>(ioc, fd, std::move(peer));
      } catch (const boost::system::system_error&) {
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
      if (auto c = handOver(*p)) hand(ServerTLS(std::move(*c), tls));
      return;
    }
    if (owner.RequireTLS && owner.RequireTLS() && !owner.IsLoopback(p->peer)) {
      if (owner.Log) owner.Log->Debug("Listener: refused plain HTTP from " + p->peer + " — TLS required");
      refuse(p);
      return;
    }
    if (owner.Log) owner.Log->Verbose("Listener: plain HTTP connection from " + p->peer);
    if (auto c = handOver(*p)) hand(std::move(*c));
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
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::once_flag started;
  std::jthread thread;
  std::mutex pushMu;
  std::condition_variable pushCv;
  std::deque<Conn> routed;
  bool stopping = false;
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
  for (;;) {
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
    router_->route(fd, PeerAddr(fd));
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
}

std::string Sniffer::Addr() const { return current()->Addr(); }

}  // namespace orvo::listener
