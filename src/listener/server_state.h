// The HTTP server's shared state: the I/O loops, the handler pool, the connections served and
// the watchdog that enforces the handlers' I/O deadlines. Internal to the listener.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "listener/chan_listener.h"
#include "listener/handler_pool.h"
#include "listener/head_budget.h"
#include "listener/http_server.h"

namespace orvo::listener {

class Connection;

namespace detail {

// The connections taken over for another protocol. They live on the I/O side, so the I/O loop
// keeps running at shutdown until they have let go: what they hold is released in order rather
// than dropped with the loop.
class TakenOver : public std::enable_shared_from_this<TakenOver> {
 public:
  // Held by one taken-over connection; dropping it marks the connection gone.
  std::shared_ptr<void> Hold();
  // Waits until none is held, or for at most limit.
  void WaitNone(std::chrono::milliseconds limit);

 private:
  struct Held;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t live = 0;
};

// One event loop of the I/O side and the thread that runs it. A connection stays on the loop it
// was given, so the loops share no queue and their threads never wake each other for one
// another's work.
struct IOLoop {
  boost::asio::io_context ioc{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(ioc);
  std::jthread thread;
};

struct ServerState {
  ServerState(Handler h, ServerOptions o);

  // Under mu, whether a new connection gets a place (see ServerOptions), asking connections that
  // wait on their clients to give way when none is free: false when its address ("" for none)
  // holds all it may and none of its own gives way, when it is no loopback peer and no place is
  // free or made free, or when the server starts draining while a loopback peer waits for one.
  bool HasPlaceFor(const std::string& address, bool loopback, std::unique_lock<std::mutex>& lock);
  // Serves the connection; address as given to HasPlaceFor.
  void StartConn(Conn c, std::string address);
  // A connection asked to give way found it busy with its client's request again: it keeps its place.
  void Stays(const std::shared_ptr<Connection>& c);
  // An unfinished request head (or TLS hello) of c is to wait on its client: false when its client
  // address has as many waiting as it may (ServerOptions::maxHeadsPerAddress), or when the relay
  // has (maxRelayedHeads) and none of its heads has been arriving longer than the patience to give
  // way to c's. The machine's own clients are not counted.
  bool HeadWaits(Connection& c);
  // A head of c that HeadWaits let wait (c.headCounted) is done: complete, refused or closed.
  void HeadDone(Connection& c);
  bool IsDraining() const { return draining; }
  // Whether a connection finishing its request should close rather than wait for the next one.
  bool ShouldRelease() const { return draining || wantRoom; }
  // A request starts and ends; once none runs, a draining server's waiters hear of it.
  void BeginActive() { ++active; }
  void EndActive();
  void Forget(const std::shared_ptr<Connection>& c);
  // Raises draining and closes the listener; the connections as they were at that moment.
  std::vector<std::shared_ptr<Connection>> StopAccepting();
  // Stops the watchdog and the I/O threads once no request runs any more.
  void Stop();

  // Before everything a connection holds: sockets and timers belong to a loop.
  std::vector<std::unique_ptr<IOLoop>> loops;
  std::atomic<std::size_t> nextLoop{0};  // the loop of the next connection, round robin
  Handler handler;
  ServerOptions opts;
  base::Logger log;
  base::Context hardCtx = base::Context().WithCancel();
  base::Context drainCtx = hardCtx.WithCancel();
  HeadBudget headBudget;

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<std::shared_ptr<Connection>> conns;
  // The connections of one client address, how many of them were asked to give way, and how
  // many wait on unfinished heads.
  struct AddressPlaces {
    std::unordered_set<Connection*> conns;
    std::size_t leaving = 0;
    std::size_t heads = 0;
  };
  std::unordered_map<std::string, AddressPlaces> perAddress;
  std::size_t leaving = 0;  // connections in conns asked to give way: their places are taken already
  // Relayed connections whose unfinished heads wait on their clients.
  std::unordered_set<Connection*> relayedHeads;
  std::chrono::steady_clock::time_point fruitlessLook;  // when a look for connections to give way last found none
  // Read without mu, as every request asks; the flags change under it, for cv's waiters.
  std::atomic<std::size_t> active{0};  // requests under way
  std::atomic<bool> draining{false};
  std::atomic<bool> wantRoom{false};  // a new connection waits for a free place
  ChanListener* listener = nullptr;

  // Shared with the taken-over connections, which may outlive this state if they overrun.
  std::shared_ptr<TakenOver> takenOver = std::make_shared<TakenOver>();
  std::unique_ptr<HandlerPool> pool;
  std::jthread watchdog;

 private:
  std::size_t placesTaken() const { return conns.size() - leaving; }
  // Asks up to n of the connections that wait on their clients to give way, in the order of
  // GiveWayRank; only those among the given ones (an address's, the relay's heads) when given.
  // How many were asked.
  std::size_t askToGiveWay(std::size_t n, std::unique_lock<std::mutex>& lock,
                           const std::unordered_set<Connection*>* among = nullptr);
  // Under mu: c was asked to give way (or stays after all): its place counts as free (or not).
  void markLeaving(Connection& c, bool leaves);
  void runIO(boost::asio::io_context& ioc, std::stop_token stop);
  void watch(std::stop_token st);
};

}  // namespace detail
}  // namespace orvo::listener
