#include "listener/http_server.h"

#include <malloc.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "base/guarded.h"
#include "listener/connection.h"
#include "listener/server_state.h"
#include "listener/wire.h"

namespace orvo::listener {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Proto = asio::generic::stream_protocol;

namespace {

// Tells a refused client to come back later, where a head can be written without waiting: over
// TLS that would take a handshake first, so that connection is closed with nothing written.
void RefuseBusy(Conn c) {
  if (c.Tls()) return;
  // What the client has sent goes first, so that the close does not reset the answer away.
  char scratch[4096];
  for (int i = 0; i < 16 && ::recv(c.Fd(), scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
  }
  static const std::string answer = RejectResponse(503);
  (void)!::send(c.Fd(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(c.Fd(), SHUT_WR);
}

}  // namespace

namespace detail {

// How long shutdown waits for taken-over connections to finish their closing handshake.
constexpr auto TakenOverGrace = std::chrono::seconds(3);
// How soon after a look that found no connection to give way the next one may come.
constexpr auto FruitlessLookPause = std::chrono::milliseconds(50);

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
  pool = std::make_unique<HandlerPool>(opts.maxHandlers, std::chrono::seconds(10), 4, log);
  for (int i = 0; i < std::max(opts.ioThreads, 1); ++i) {
    auto& loop = *loops.emplace_back(std::make_unique<IOLoop>());
    loop.thread = std::jthread([this, &loop](std::stop_token stop) { runIO(loop.ioc, stop); });
  }
  watchdog = std::jthread([this](std::stop_token st) {
    base::RunLoop(
        log, "http: watchdog", [&] { watch(st); }, st);
  });
}

// An exception that escaped a connection's own guard must not end the process: the loop
// logs it and goes on serving everyone else.
void ServerState::runIO(asio::io_context& ioc, std::stop_token stop) {
  base::RunLoop(
      log, "http: I/O loop", [&] { ioc.run(); }, stop);
}

// Ends the writes of requests under way that passed their deadline, and returns the memory
// that closed request heads gave back to the system.
void ServerState::watch(std::stop_token st) {
  // Often enough that a client taking its answer is seen to well within the give-way patience.
  auto tick = std::clamp(std::min(opts.writeTimeout / 8, opts.giveWayAfter / 3), std::chrono::milliseconds(5),
                         std::chrono::milliseconds(1000));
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
    for (auto& c : running) c->ExpireOrMeterWrite(now);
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
    if (conns.erase(c) > 0) {
      if (c->givingWay) markLeaving(*c, false);
      if (!c->address.empty()) {
        auto it = perAddress.find(c->address);
        if (it != perAddress.end() && it->second.conns.erase(c.get()) > 0 && it->second.conns.empty())
          perAddress.erase(it);
      }
    }
  }
  cv.notify_all();
}

bool ServerState::HeadWaits(Connection& c) {
  std::unique_lock lock(mu);
  if (c.tunnel) {
    // The relay names no client, so one client's heads could fill the cap for all: past it, the
    // relayed head arriving longest, beyond the patience, gives way to this one.
    if (relayedHeads.size() >= opts.maxRelayedHeads && askToGiveWay(1, lock, &relayedHeads) == 0) return false;
    relayedHeads.insert(&c);
    return true;
  }
  auto it = perAddress.find(c.address);
  if (it == perAddress.end()) return true;  // the machine's own
  if (it->second.heads >= opts.maxHeadsPerAddress) return false;
  ++it->second.heads;
  return true;
}

void ServerState::HeadDone(Connection& c) {
  if (!std::exchange(c.headCounted, false)) return;
  std::lock_guard lock(mu);
  if (c.tunnel) {
    relayedHeads.erase(&c);
  } else if (auto it = perAddress.find(c.address); it != perAddress.end() && it->second.heads > 0) {
    --it->second.heads;
  }
}

void ServerState::Stays(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu);
  if (conns.contains(c) && c->givingWay) markLeaving(*c, false);
}

void ServerState::markLeaving(Connection& c, bool leaves) {
  c.givingWay = leaves;
  std::size_t* ofAddress = nullptr;
  if (auto it = perAddress.find(c.address); it != perAddress.end()) ofAddress = &it->second.leaving;
  for (std::size_t* count : {&leaving, ofAddress})
    if (count) leaves ? ++*count : --*count;
}

std::size_t ServerState::askToGiveWay(std::size_t n, std::unique_lock<std::mutex>& lock,
                                      const std::unordered_set<Connection*>* among) {
  // A look over every connection: after one that found none, the next waits a little. An
  // address, or the relay's heads, hold few, so their looks need no pause.
  auto now = std::chrono::steady_clock::now();
  if (!among && now - fruitlessLook < FruitlessLookPause) return 0;
  int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::vector<std::pair<GiveWayRank, Connection*>> waiting;
  auto consider = [&](Connection* c) {
    if (c->givingWay) return;
    if (auto rank = c->wait->Rank(nowNs, opts.giveWayAfter)) waiting.emplace_back(*rank, c);
  };
  if (among) {
    for (Connection* c : *among) consider(c);
  } else {
    for (const auto& c : conns) consider(c.get());
  }
  if (waiting.empty()) {
    if (!among) fruitlessLook = now;
    return 0;
  }
  n = std::min(n, waiting.size());
  std::partial_sort(waiting.begin(), waiting.begin() + std::ptrdiff_t(n), waiting.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::shared_ptr<Connection>> asked;
  for (std::size_t i = 0; i < n; ++i) {
    markLeaving(*waiting[i].second, true);
    asked.push_back(waiting[i].second->shared_from_this());
  }
  lock.unlock();
  for (auto& conn : asked) conn->Post([conn] { conn->GiveWay(); });
  lock.lock();
  return n;
}

bool ServerState::HasPlaceFor(const std::string& address, bool loopback, std::unique_lock<std::mutex>& lock) {
  auto placesOf = [&] {
    auto it = perAddress.find(address);
    return it == perAddress.end() ? 0 : it->second.conns.size() - it->second.leaving;
  };
  // Past its own places, an address's own connections give way to its new one first.
  if (!address.empty() && placesOf() >= opts.maxConnectionsPerAddress &&
      (askToGiveWay(1, lock, &perAddress[address].conns) == 0 || placesOf() >= opts.maxConnectionsPerAddress))
    return false;
  std::size_t limit = opts.maxConnections;
  if (!loopback) limit -= std::min(opts.loopbackReserve, limit);
  // Several at a time, so that a flood of new connections does not walk the connections for each.
  const std::size_t batch = std::max<std::size_t>(1, opts.maxConnections / 64);
  if (placesTaken() < limit || (askToGiveWay(batch, lock) > 0 && placesTaken() < limit)) return true;
  // Refused at once, so that the loopback connections queued behind it are not held up.
  if (!loopback) return false;
  // Full: connections finishing their request close rather than wait for the next one, and
  // those that come to wait on their clients give way; until then the new one waits.
  wantRoom = true;
  while (!draining && placesTaken() >= opts.maxConnections) {
    if (askToGiveWay(batch, lock) == 0) cv.wait_for(lock, FruitlessLookPause);
  }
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
  conn->wait = c.Wait() ? c.Wait() : std::make_shared<ClientWait>();
  {
    std::lock_guard lock(mu);
    conns.insert(conn);
    if (!conn->address.empty()) perAddress[conn->address].conns.insert(conn.get());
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
    // Relayed connections all come from the tunnel, whose address is no client's; the machine's
    // own address carries its local clients (the health check, the owner, a proxy in front),
    // which the places per address must not lock out.
    bool loopback = !c->Tunnel() && IsLoopbackPeer(c->RemoteAddr());
    std::string address = c->Tunnel() ? std::string() : PeerHost(c->RemoteAddr());
    if (address == "127.0.0.1" || address == "::1") address.clear();
    std::unique_lock lock(s.mu);
    bool placed = !s.draining && s.HasPlaceFor(address, loopback, lock);
    if (s.draining) return base::Fail(ErrServerClosed);
    lock.unlock();
    if (!placed) {
      RefuseBusy(std::move(*c));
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
