#include "listener/connection.h"

#include <algorithm>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <utility>

#include "base/text.h"
#include "listener/server_state.h"
#include "listener/wire.h"
#include "tlsmgr/server_config.h"

namespace orvo::listener {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

namespace {

// The most body the server reads away after a handler that left some unread, and how long it
// may take, to keep the connection for the next request; past either it closes instead.
constexpr std::size_t DrainBodyBytes = 256 * 1024;
constexpr std::chrono::milliseconds DrainWait = 5s;
// One read while a head or a drained body comes in.
constexpr std::size_t ReadChunk = 16 * 1024;

int64_t SteadyNs(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

Connection::Connection(detail::ServerState& srv, Socket sock, std::shared_ptr<asio::ssl::context> sslCtx, int fd,
                       std::string peer, std::string address, bool tunnel)
    : srv(srv),
      ex(sock.get_executor()),
      sslCtx(std::move(sslCtx)),
      stream(this->sslCtx ? Stream(std::in_place_index<1>, std::move(sock), *this->sslCtx)
                          : Stream(std::in_place_index<0>, std::move(sock))),
      fd(fd),
      peer(std::move(peer)),
      address(std::move(address)),
      tunnel(tunnel),
      buffer(srv.opts.maxHeaderBytes + ReadChunk),
      meter(srv.opts.floorRate, srv.opts.giveWayAfter),
      idleTimer(ex) {}

void Connection::Start() {
  guard([&] {
    auto now = Clock::now();
    // The first byte has come (the sniffer saw it): the request is owed from here, its TLS hello
    // and head alike.
    wait->RequestBegun(SteadyNs(now));
    auto* t = std::get_if<TLSStream>(&stream);
    if (!t) return readHead();
    state = State::Handshake;
    // Nothing can be answered before the handshake. Relayed hellos all come through the relay,
    // whose own streams are few: only their heads are counted.
    if (!tunnel && !headWaits()) return closeLocked();
    timeStream(now + srv.opts.readHeaderTimeout);
    t->async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](ErrorCode ec) {
      self->guard([&] {
        if (self->state != State::Handshake) return;
        if (ec) return self->handshakeFailed(ec);
        // A browser may open the connection ahead of its request: the head after the hello is
        // counted as a plain one is, only if it comes in pieces.
        self->srv.HeadDone(*self);
        self->readHead();
      });
    });
  });
}

void Connection::handshakeFailed(ErrorCode ec) {
  std::string why = tlsmgr::HandshakeError(std::get<TLSStream>(stream).native_handle());
  if (why.empty()) why = ec.message();
  srv.log.Debug("http: TLS handshake error from " + peer + ": " + why);
  closeLocked();
}

void Connection::giveBackHeadMemory() {
  srv.headBudget.Release(headCharge);
  if (buffer.capacity() > HeadBudget::freeBytesPerConn) buffer.shrink_to_fit();
}

// Waits, within the idle timeout, for a keep-alive connection's next request.
void Connection::awaitNext() {
  if (srv.ShouldRelease()) return closeGraceful();
  parser.reset();
  if (buffer.size() > 0) {
    wait->RequestBegun(SteadyNs(Clock::now()));  // pipelined: already here
    return readHead();
  }
  giveBackHeadMemory();
  state = State::Idle;
  wait->IdleSince(SteadyNs(Clock::now()));
  auto onBytes = [self = shared_from_this()](ErrorCode ec, std::size_t n) {
    self->guard([&] { self->onNextBytes(ec, n); });
  };
  if (auto* t = std::get_if<TLSStream>(&stream)) {
    timeStream(Clock::now() + idleTimeout());
    return t->async_read_some(buffer.prepare(ReadChunk), std::move(onBytes));
  }
  // Most connections wait here between requests, so the wait costs no timer operation.
  idleDue = Clock::now() + idleTimeout();
  if (!idleTimerArmed) armIdleTimer(idleDue);
  std::get<PlainStream>(stream).socket().async_read_some(buffer.prepare(ReadChunk), std::move(onBytes));
}

void Connection::onNextBytes(ErrorCode ec, std::size_t n) {
  if (state != State::Idle) return;
  buffer.commit(n);
  if (ec) return closeLocked();
  wait->RequestBegun(SteadyNs(Clock::now()));
  readHead();
}

std::chrono::milliseconds Connection::idleTimeout() const {
  return tunnel ? srv.opts.tunnelIdleTimeout : srv.opts.idleTimeout;
}

void Connection::armIdleTimer(Clock::time_point at) {
  idleTimerArmed = true;
  idleTimer.expires_at(at);
  idleTimer.async_wait([self = shared_from_this()](ErrorCode ec) {
    // A handler thread hands the connection back (awaitNext) under the mutex, off the strand.
    std::lock_guard lock(self->mu);
    self->guard([&] { self->onIdleTimer(ec); });
  });
}

void Connection::onIdleTimer(ErrorCode ec) {
  idleTimerArmed = false;
  State s = state;
  if (ec || s == State::Closed || s == State::Hijacked) return;  // cancelled by the close
  auto now = Clock::now();
  if (s == State::Idle && now >= idleDue) return closeLocked();  // the pending read ends with the socket
  // Early: the connection served requests meanwhile. A busy one is looked at again no sooner
  // than an idle wait starting now could end.
  armIdleTimer(s == State::Idle ? idleDue : now + idleTimeout());
}

void Connection::timeStream(Clock::time_point due) {
  std::visit([&](auto& s) { beast::get_lowest_layer(s).expires_at(due); }, stream);
  streamTimed = true;
}

void Connection::readHead() {
  state = State::Head;
  parser.emplace();
  parser->header_limit(std::uint32_t(srv.opts.maxHeaderBytes));
  parser->body_limit(boost::none);  // the handler decides how much body it takes
  owedSince = Clock::now();
  headDue = owedSince + srv.opts.readHeaderTimeout;
  if (buffer.size() > 0) return onHeadBytes({});  // a pipelined request is already here
  readMore(&Connection::onHeadBytes);
}

void Connection::readMore(OnBytes next) {
  std::size_t room = buffer.max_size() - buffer.size();
  // Unparsed bytes fill the buffer: a head, or a chunk line, too long.
  if (room == 0) return state == State::Head ? reject(431) : closeGraceful();
  // A head read whole at once never needs the stream's timer.
  if (state == State::Head) timeStream(headDue);
  // From here the server waits on the client, who has just moved bytes (see ClientWait): a body
  // has paid for its time at the floor rate, a head or a drain owes all of it.
  auto paid = state == State::Body ? std::optional(SteadyNs(owedSince)) : std::nullopt;
  wait->RequestMoved(SteadyNs(Clock::now()), paid);
  std::visit(
      [&](auto& s) {
        s.async_read_some(buffer.prepare(std::min(room, ReadChunk)),
                          [self = shared_from_this(), next, reading = state.load()](ErrorCode ec, std::size_t n) {
                            self->guard([&] {
                              if (self->state != reading) return;  // closed or handed on meanwhile
                              // The parser has seen what the buffer holds: it must not be given
                              // the same bytes again.
                              if (ec && n == 0) return self->closeLocked();
                              self->buffer.commit(n);
                              ((*self).*next)(ec);
                            });
                          });
      },
      stream);
}

void Connection::onHeadBytes(ErrorCode ec) {
  if (!srv.headBudget.Charge(headCharge, buffer.capacity())) return reject(431);
  if (buffer.size() > 0) {
    auto pec = parseBuffered();
    if (parser->is_header_done()) return onHead();
    if (pec && pec != http::error::need_more) return reject(pec == http::error::header_limit ? 431 : 400);
  }
  if (ec) return closeLocked();  // gone, reset or too slow: nothing to answer
  if (!headWaits()) return reject(503);
  readMore(&Connection::onHeadBytes);
}

bool Connection::headWaits() {
  if (!headCounted) headCounted = srv.HeadWaits(*this);
  return headCounted;
}

Connection::ErrorCode Connection::parseBuffered() {
  ErrorCode ec;
  try {
    buffer.consume(parser->put(buffer.data(), ec));
  } catch (const std::length_error&) {  // one field past what the field store can hold
    ec = http::error::header_limit;
  }
  return ec;
}

void Connection::onHead() {
  srv.HeadDone(*this);
  giveBackHeadMemory();
  const auto& h = parser->get();
  auto hosts = h.count(http::field::host);
  // More than one Host leaves the target's authority open to two readings.
  if ((h.version() == 11 && hosts == 0) || hosts > 1) return reject(400);
  auto codings = h.equal_range(http::field::transfer_encoding);
  if (codings.first != codings.second) {
    std::string joined;
    for (auto it = codings.first; it != codings.second; ++it) {
      if (!joined.empty()) joined += ',';
      joined.append(it->value());
    }
    // Without chunked last the body's end is unknown: reading it as none would serve the rest
    // as a request of its own.
    if (!FinalCodingIsChunked(joined)) return reject(400);
  }
  if (parser->is_done()) return dispatch();  // no body
  readBodyAhead();
}

void Connection::readBodyAhead() {
  auto length = parser->content_length();
  if (length && *length > srv.opts.maxBodyBytes) {
    bodyCut = true;  // refused unread: the handler's first read fails
    return dispatch();
  }
  state = State::Body;
  bodyStart = std::chrono::steady_clock::now();
  setBodyDeadline();
  const auto& h = parser->get();
  if (h.version() != 11 || !base::EqualFold(h[http::field::expect], "100-continue")) return onBodyBytes({});
  // The client waits for this before it sends the body.
  continued = true;
  static constexpr std::string_view Continue = "HTTP/1.1 100 Continue\r\n\r\n";
  std::visit(
      [&](auto& s) {
        asio::async_write(s, asio::buffer(Continue.data(), Continue.size()),
                          [self = shared_from_this()](ErrorCode ec, std::size_t) {
                            self->guard([&] {
                              if (self->state != State::Body) return;
                              if (ec) return self->closeLocked();
                              self->onBodyBytes({});
                            });
                          });
      },
      stream);
}

void Connection::setBodyDeadline() {
  // What has come pays for its time at the floor rate, after the first readBodyTimeout.
  auto paid = std::chrono::milliseconds(uint64_t(body.size()) * 1000 / std::max<std::size_t>(srv.opts.floorRate, 1));
  owedSince = bodyStart + paid;
  timeStream(owedSince + srv.opts.readBodyTimeout);
}

Connection::BodyStep Connection::parseBodyInto(char* room, std::size_t size) {
  auto& out = parser->get().body();
  out.data = room;
  out.size = size;
  out.more = true;
  std::size_t before = buffer.size();
  auto pec = parseBuffered();
  if (pec == http::error::need_buffer || pec == http::error::need_more) pec = {};
  return {size - out.size, pec, buffer.size() == before};
}

void Connection::onBodyBytes(ErrorCode ec) {
  while (buffer.size() > 0 && !parser->is_done()) {
    // The body grows with what arrives (never more than the bytes buffered), up to one byte past
    // the limit, which tells that it is too long.
    std::size_t have = body.size();
    std::size_t room = std::min(buffer.size(), srv.opts.maxBodyBytes + 1 - have);
    body.resize(have + room);
    if (!srv.headBudget.Charge(bodyCharge, body.capacity())) {
      body.resize(have);
      return reject(503);
    }
    auto step = parseBodyInto(body.data() + have, room);
    body.resize(have + step.got);
    if (step.error) return reject(400);
    if (body.size() > srv.opts.maxBodyBytes) {
      bodyCut = true;
      return dispatch();
    }
    if (step.stalled) break;  // a partial chunk line: more bytes first
  }
  if (parser->is_done()) return dispatch();
  if (ec) return closeLocked();  // gone, reset or past the deadline
  setBodyDeadline();
  readMore(&Connection::onBodyBytes);
}

void Connection::dispatch() {
  wait->AtWork();
  // The answer's writes run under the watchdog's deadline, not a read's.
  if (std::exchange(streamTimed, false))
    std::visit([](auto& s) { beast::get_lowest_layer(s).expires_never(); }, stream);
  state = State::Active;
  exchangeOpen = true;
  srv.BeginActive();
  // Posted, not run here: the step that got the request still holds the connection's mutex.
  handlerOnStrand = answersHere();
  onHandlerSide([this] { RunHandler(); }, handlerOnStrand);
}

void Connection::onHandlerSide(std::function<void()> step, bool onStrand) {
  auto run = [self = shared_from_this(), step = std::move(step)] { self->guard(step, Side::Handler); };
  if (onStrand) return asio::post(ex, std::move(run));
  base::Guarded([&] { srv.pool->Submit(std::move(run)); },
                [this](std::string_view what) { failed("no handler thread: " + std::string(what), Side::Handler); });
}

bool Connection::answersHere() const {
  if (!srv.opts.answersAtOnce || !std::holds_alternative<PlainStream>(stream)) return false;
  // The short answer never waits on a client that does not read: what the socket does not take
  // at once is handed to this strand's own write (WriteAll).
  const auto& head = parser->get();
  return srv.opts.answersAtOnce(head.method_string(), head.target());
}

void Connection::giveBackBody() {
  srv.headBudget.Release(bodyCharge);
  body = std::string();
  bodyCut = false;
  continued = false;
}

void Connection::handBack(bool keep) {
  std::lock_guard lock(mu);
  giveBackBody();
  guard([&] {
    if (stopRequested) return closeLocked();
    if (!keep) return closeGraceful();
    if (!parser->is_done()) return drainBody();
    awaitNext();
  });
}

void Connection::drainBody() {
  state = State::Draining;
  drainLeft = DrainBodyBytes;
  owedSince = Clock::now();
  wait->RequestBegun(SteadyNs(owedSince));  // the rest of the request, owed within the drain's wait
  timeStream(owedSince + DrainWait);
  onDrainBytes({});  // what the buffer holds first
}

void Connection::onDrainBytes(ErrorCode ec) {
  while (buffer.size() > 0 && !parser->is_done()) {
    auto step = parseBodyInto(drainScratch.data(), drainScratch.size());
    if (step.got > drainLeft || step.error) return closeGraceful();
    drainLeft -= step.got;
    if (step.stalled) break;  // a partial chunk line: more bytes first
  }
  if (parser->is_done()) return awaitNext();
  if (ec) return closeLocked();
  readMore(&Connection::onDrainBytes);
}

}  // namespace orvo::listener
