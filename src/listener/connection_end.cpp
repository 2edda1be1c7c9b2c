// How a connection ends: refused heads, the graceful close, and the closers that come from
// outside its strand.
#include <sys/socket.h>

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "listener/connection.h"
#include "listener/server_state.h"
#include "listener/wire.h"

namespace orvo::listener {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using Proto = asio::generic::stream_protocol;

namespace {

constexpr auto TLSCloseWait = 1s;
constexpr auto LingerWait = 500ms;

}  // namespace

void Connection::failed(std::string_view what, Side side) {
  srv.log.Error("http: error serving " + peer + ": " + std::string(what));
  if (exchangeOpen.load()) return abandon(side);
  // Between requests the stream is the strand's: a fault of the handler's side after its
  // exchange ended leaves nothing of it to end.
  if (side == Side::Strand) closeLocked();
}

void Connection::abandon(Side side) {
  if (side == Side::Handler) {
    // The handler's side faulted, so nothing else runs it: its answer ends here as after a failed
    // read, what was handed on still going out before the connection closes.
    if (rest) base::Guarded([this] { endRest(false); }, [](std::string_view) {});
    if (!exchangeOpen.load()) return;
    std::lock_guard lock(outMu);
    if (keepAfterWrite) return;  // the strand ends the exchange once its write is out
  }
  ::shutdown(fd, SHUT_RDWR);  // the client sees the end, and every write still to come fails
  bool parked;
  std::optional<bool> waiting;
  {
    std::lock_guard lock(outMu);
    if (!outError) outError = asio::error::connection_aborted;
    parked = std::exchange(restParked, false);
    // A strand step that faulted with no write of its own under way leaves none to come: what was
    // handed on goes nowhere, and a handler that is done waits on the strand no longer.
    if (side == Side::Strand && !writeInFlight) {
      outQueued = std::string();
      outBusy = false;
      waiting = std::exchange(keepAfterWrite, std::nullopt);
    }
  }
  outCv.notify_all();
  if (side == Side::Strand) {
    // The handler's side goes on to its end, meeting the failed writes: a parked rest is resumed
    // to meet them.
    if (parked) resumeRest();
    if (waiting) Post([this] { endExchange(false); });
    return;
  }
  if (!exchangeOpen.exchange(false)) return;
  srv.EndActive();
  Post([this] {
    std::lock_guard lock(mu);
    closeLocked();
  });
}

void Connection::CloseIfIdle() {
  std::lock_guard lock(mu);
  State s = state;
  if (s == State::Handshake || s == State::Idle || s == State::Head || s == State::Body || s == State::Draining)
    guard([&] { closeLocked(); });
}

void Connection::GiveWay() {
  std::lock_guard lock(mu);
  State s = state;
  if (s == State::Closed || s == State::Hijacked) return;  // gone already, its place with it
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  // Asked a moment ago: it may have got going again since.
  if (s != State::Closing && !wait->Rank(now.count(), srv.opts.giveWayAfter)) return srv.Stays(shared_from_this());
  // A handler thread owns the stream: the answer's write fails, and the connection ends with it.
  if (s == State::Active) return (void)::shutdown(fd, SHUT_RDWR);
  guard([&] { closeLocked(); });
}

void Connection::Stop() {
  std::lock_guard lock(mu);
  if (state == State::Active) {
    stopRequested = true;
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  guard([&] { closeLocked(); });
}

void Connection::ExpireOrMeterWrite(int64_t nowNs) {
  std::lock_guard lock(mu);
  if (state != State::Active) return;
  int64_t due = deadlineNs.load(std::memory_order_relaxed);
  if (due != 0 && due <= nowNs) return (void)::shutdown(fd, SHUT_RDWR);
  meterAnswer(nowNs);
}

void Connection::closeLocked() {
  State s = state;
  if (s == State::Closed || s == State::Hijacked) return;
  state = State::Closed;
  idleTimer.cancel();  // its wait holds the connection
  srv.HeadDone(*this);
  srv.headBudget.Release(headCharge);
  srv.headBudget.Release(bodyCharge);
  std::visit([](auto& st) { beast::get_lowest_layer(st).close(); }, stream);
  srv.Forget(shared_from_this());
}

void Connection::reject(int status) {
  // Nothing more is parsed: what the head held goes back now, not when the client leaves.
  srv.HeadDone(*this);
  buffer.consume(buffer.size());
  parser.reset();
  giveBackHeadMemory();
  state = State::Closing;
  auto text = std::make_shared<std::string>(RejectResponse(status));
  std::visit(
      [&](auto& s) {
        beast::get_lowest_layer(s).expires_after(srv.opts.writeTimeout);
        asio::async_write(s, asio::buffer(*text), [self = shared_from_this(), text](ErrorCode, std::size_t) {
          self->guard([&] { self->closeGraceful(); });
        });
      },
      stream);
}

// Ends the connection so the client still reads the last response: TLS close_notify, then a
// half-close and a short wait for the client's end before the socket closes.
void Connection::closeGraceful() {
  State s = state;
  if (s == State::Closed || s == State::Hijacked) return;
  state = State::Closing;
  if (auto* t = std::get_if<TLSStream>(&stream)) {
    beast::get_lowest_layer(*t).expires_after(TLSCloseWait);
    t->async_shutdown([self = shared_from_this()](ErrorCode) { self->guard([&] { self->linger(); }); });
    return;
  }
  linger();
}

void Connection::linger() {
  if (state != State::Closing) return;
  std::visit(
      [&](auto& s) {
        auto& low = beast::get_lowest_layer(s);
        ErrorCode ignored;
        low.socket().shutdown(Proto::socket::shutdown_send, ignored);
        low.expires_after(LingerWait);
      },
      stream);
  discardUntilEnd(std::make_shared<std::array<char, 4096>>());
}

void Connection::discardUntilEnd(std::shared_ptr<std::array<char, 4096>> scratch) {
  std::visit(
      [&](auto& s) {
        beast::get_lowest_layer(s).async_read_some(asio::buffer(*scratch),
                                                   [self = shared_from_this(), scratch](ErrorCode ec, std::size_t) {
                                                     self->guard([&] {
                                                       if (ec) return self->closeLocked();
                                                       self->discardUntilEnd(scratch);
                                                     });
                                                   });
      },
      stream);
}

}  // namespace orvo::listener
