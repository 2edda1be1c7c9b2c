#include "listener/http_server.h"

#include <malloc.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "listener/connection.h"
#include "listener/server_state.h"

namespace orvo::listener {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Proto = asio::generic::stream_protocol;

namespace detail {

// How long shutdown waits for taken-over connections to finish their closing handshake.
constexpr auto TakenOverGrace = std::chrono::seconds(3);

struct TakenOver::Held {
  explicit Held(std::shared_ptr<TakenOver> o) : owner(std::move(o)) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  std::shared_ptr<TakenOver> owner;
  ~Held() {
    {
      std::lock_guard lock(owner->mu);
      --owner->live;
    }
    owner->cv.notify_all();
  }
};

std::shared_ptr<void> TakenOver::Hold() {
  {
    std::lock_guard lock(mu);
    ++live;
  }
  return std::make_shared<Held>(shared_from_this());
}

void TakenOver::WaitNone(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu);
  cv.wait_for(lock, limit, [&] { return live == 0; });
}

ServerState::ServerState(Handler h, ServerOptions o)
    : handler(std::move(h)),
      opts(std::move(o)),
      log(opts.log ? *opts.log : base::DefaultLogger()),
      headBudget(opts.headBudgetBytes) {
  pool = std::make_unique<HandlerPool>(opts.maxHandlers);
  for (int i = 0; i < std::max(opts.ioThreads, 1); ++i) {
    auto& loop = *loops.emplace_back(std::make_unique<IOLoop>());
    loop.thread = std::jthread([this, &loop] { runIO(loop.ioc); });
  }
  watchdog = std::jthread([this](std::stop_token st) { watch(st); });
}

// An exception that escaped a connection's own guard must not end the process: the loop
// logs it and goes on serving everyone else.
void ServerState::runIO(asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      log.Error(std::string("http: I/O loop: ") + e.what());
    } catch (...) {
      log.Error("http: I/O loop: unknown exception");
    }
  }
}

// Ends the writes of requests under way that passed their deadline, and returns the memory
// that closed request heads gave back to the system.
void ServerState::watch(std::stop_token st) {
  auto tick = std::clamp(opts.writeTimeout / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  std::mutex sleepMu;
  std::condition_variable_any sleeper;
  std::unique_lock sleeping(sleepMu);
  for (;;) {
    sleeper.wait_for(sleeping, st, tick, [] { return false; });
    if (st.stop_requested()) return;
    std::vector<std::shared_ptr<Connection>> running;
    {
      std::lock_guard lock(mu);
      if (active > 0) running.assign(conns.begin(), conns.end());
    }
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                   .count();
    for (auto& c : running) c->ExpireIfOverdue(now);
    if (headBudget.TrimDue()) ::malloc_trim(0);
  }
}

void ServerState::EndActive() {
  // Only a draining server waits for the last request (Shutdown, Stop).
  if (--active != 0 || !draining) return;
  // Taken once, so that a waiter between its test and its wait cannot miss the news.
  { std::lock_guard lock(mu); }
  cv.notify_all();
}

void ServerState::Forget(const std::shared_ptr<Connection>& c) {
  {
    std::lock_guard lock(mu);
    if (conns.erase(c) > 0 && !c->address.empty()) {
      auto it = perAddress.find(c->address);
      if (it != perAddress.end() && --it->second == 0) perAddress.erase(it);
    }
  }
  cv.notify_all();
}

void ServerState::askIdleToGo(std::unique_lock<std::mutex>& lock) {
  std::vector<std::shared_ptr<Connection>> all(conns.begin(), conns.end());
  lock.unlock();
  for (auto& conn : all) conn->Post([conn] { conn->EvictIfBetweenRequests(); });
  lock.lock();
}

bool ServerState::HasPlaceFor(const std::string& address, bool loopback, std::unique_lock<std::mutex>& lock) {
  if (!address.empty()) {
    auto it = perAddress.find(address);
    if (it != perAddress.end() && it->second >= opts.maxConnectionsPerAddress) return false;
  }
  std::size_t limit = opts.maxConnections;
  if (!loopback) limit -= std::min(opts.loopbackReserve, limit);
  if (conns.size() < limit) return true;
  if (!loopback) {
    // Refused at once, so that the loopback connections queued behind it are not held up. Idle
    // connections make room for the next one; they are asked at most once a second, not at
    // every refusal.
    auto now = std::chrono::steady_clock::now();
    if (now - lastRoomCall >= 1s) {
      lastRoomCall = now;
      askIdleToGo(lock);
    }
    return false;
  }
  // Full: connections idling between requests give way (clients reopen them), now or as soon as
  // they finish their request; else the new one waits for a connection to end.
  wantRoom = true;
  askIdleToGo(lock);
  cv.wait(lock, [&] { return draining || conns.size() < opts.maxConnections; });
  wantRoom = false;
  return !draining;
}

std::vector<std::shared_ptr<Connection>> ServerState::StopAccepting() {
  ChanListener* l;
  std::vector<std::shared_ptr<Connection>> snapshot;
  {
    std::lock_guard lock(mu);
    draining = true;
    l = listener;
    snapshot.assign(conns.begin(), conns.end());
  }
  cv.notify_all();
  if (l) l->Close();
  return snapshot;
}

void ServerState::Stop() {
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return active == 0; });
  }
  watchdog = {};
  // Taken-over connections close on the I/O side once the server shuts down; their callbacks
  // may hold their owners, so the loop runs until they are gone.
  takenOver->WaitNone(TakenOverGrace);
  // The I/O side goes first: taken-over connections hand blocking work to the pool from there.
  // The loops themselves stay until the connections are gone.
  for (auto& loop : loops) {
    loop->work.reset();
    loop->ioc.stop();
  }
  for (auto& loop : loops) loop->thread = std::jthread();  // joins
  pool.reset();
  conns.clear();
}

void ServerState::StartConn(Conn c, std::string address) {
  int domain = 0, protocol = 0;
  socklen_t len = sizeof domain;
  getsockopt(c.Fd(), SOL_SOCKET, SO_DOMAIN, &domain, &len);
  len = sizeof protocol;
  getsockopt(c.Fd(), SOL_SOCKET, SO_PROTOCOL, &protocol, &len);
  auto& loop = *loops[nextLoop.fetch_add(1, std::memory_order_relaxed) % loops.size()];
  Connection::Socket sock(asio::make_strand(loop.ioc));
  boost::system::error_code ec;
  sock.assign(Proto(domain, protocol), c.Fd(), ec);
  if (ec) return;  // c still owns the descriptor and closes it
  int fd = c.Release();
  std::shared_ptr<asio::ssl::context> sslCtx;
  if (c.Tls()) {
    SSL_CTX_up_ref(c.Tls().get());  // the asio context takes one reference of its own
    sslCtx = std::make_shared<asio::ssl::context>(c.Tls().get());
  }
  auto conn = std::make_shared<Connection>(*this, std::move(sock), std::move(sslCtx), fd, c.RemoteAddr(),
                                           std::move(address), c.Tunnel());
  conn->idleMark = c.Idle();
  {
    std::lock_guard lock(mu);
    conns.insert(conn);
    if (!conn->address.empty()) ++perAddress[conn->address];
  }
  conn->Post([conn] { conn->Start(); });
}

}  // namespace detail

HTTPServer::HTTPServer(Handler handler, ServerOptions opts)
    : impl_(std::make_unique<detail::ServerState>(std::move(handler), std::move(opts))) {}

HTTPServer::~HTTPServer() {
  Close();
  impl_->Stop();
}

base::Result<void> HTTPServer::Serve(ChanListener& l) {
  detail::ServerState& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.draining) return base::Fail(ErrServerClosed);
    s.listener = &l;
  }
  for (;;) {
    auto c = l.Accept();
    if (!c) {
      if (s.IsDraining()) return base::Fail(ErrServerClosed);
      return std::unexpected(c.error());
    }
    // Relayed connections all come from the tunnel, whose address is no client's; loopback peers
    // are this machine (the health check, the owner), which the places per address must not
    // lock out.
    bool loopback = !c->Tunnel() && IsLoopbackPeer(c->RemoteAddr());
    std::string address = c->Tunnel() || loopback ? std::string() : PeerHost(c->RemoteAddr());
    std::unique_lock lock(s.mu);
    bool placed = !s.draining && s.HasPlaceFor(address, loopback, lock);
    if (s.draining) return base::Fail(ErrServerClosed);
    lock.unlock();
    if (!placed) {
      c->Close();  // nothing is written: the client is told by the close alone
      continue;
    }
    s.StartConn(std::move(*c), std::move(address));
  }
}

base::Result<void> HTTPServer::Shutdown(std::chrono::milliseconds timeout) {
  detail::ServerState& s = *impl_;
  auto conns = s.StopAccepting();
  s.drainCtx.Cancel();
  for (auto& c : conns) c->Post([c] { c->CloseIfIdle(); });
  std::unique_lock lock(s.mu);
  if (!s.cv.wait_for(lock, timeout, [&] { return s.active == 0; })) return base::Fail(base::ErrDeadlineExceeded);
  return {};
}

void HTTPServer::Close() {
  detail::ServerState& s = *impl_;
  auto conns = s.StopAccepting();
  s.hardCtx.Cancel();
  for (auto& c : conns) c->Post([c] { c->Stop(); });
}

}  // namespace orvo::listener
