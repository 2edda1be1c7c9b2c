#include "api/ws_socket.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <deque>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "listener/hijack.h"

namespace orvo::api::ws {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

namespace {

// How long a closing connection waits for the peer's close frame.
constexpr auto CloseGrace = std::chrono::seconds(2);
// What a queued frame costs beyond its bytes (its queue slot and allocation), so that a flood
// of tiny frames is charged for the memory it really takes.
constexpr std::size_t FrameOverhead = 64;
// The most one write gathers from the queue.
constexpr std::size_t WriteBatchFrames = 64;
constexpr std::size_t WriteBatchBytes = 256 * 1024;

// Whether a comma-separated header value holds the token, ignoring case.
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view part = base::TrimSpace(value.substr(0, comma));
    if (base::EqualFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

void refuse(listener::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Sec-WebSocket-Version", "13");
  w.WriteHeader(status);
  (void)w.Write(text);
}

}  // namespace

struct Socket::Impl : std::enable_shared_from_this<Impl> {
  struct Out {
    std::string bytes;
    bool close = false;
  };

  Impl(std::unique_ptr<listener::Hijacked> taken, std::chrono::milliseconds limit)
      : h(std::move(taken)),
        ex(std::visit([](auto& s) { return s.get_executor(); }, h->stream)),
        writeTimer(ex),
        graceTimer(ex),
        wakeTimer(ex),
        writeLimit(limit) {}

  // Owner side.
  bool send(Out out) {
    if (ended.load() || closing.load()) return false;
    backlog.fetch_add(1);
    // On the strand (the owner's own callbacks) the frame is queued at once.
    asio::dispatch(ex, [self = shared_from_this(), out = std::move(out)]() mutable { self->enqueue(std::move(out)); });
    return true;
  }
  void wake() {
    std::lock_guard lock(mu);
    if (cb.wake) cb.wake();
  }

  // Strand side from here on.
  using Clock = std::chrono::steady_clock;

  void enqueue(Out out) {
    if (closed) {
      backlog.fetch_sub(1);
      return;
    }
    if (out.close) {
      if (closeQueued) {
        backlog.fetch_sub(1);
        return;
      }
      closeQueued = true;
    } else if (queuedBytes + cost(out) > WriteBudget) {
      backlog.fetch_sub(1);
      return overBudget();
    }
    queuedBytes += cost(out);
    queue.push_back(std::move(out));
    if (writing || flushDeferred) return;
    // The write starts once the running handler is done, so the frames it queues go out in one
    // write; deferred, it runs on this thread and wakes no other.
    flushDeferred = true;
    asio::defer(ex, [self = shared_from_this()] {
      self->flushDeferred = false;
      if (self->writing || self->closed || self->queue.empty()) return;
      self->writeNext();
      if (!self->writing) self->wake();  // written at once: the owner may have more to send
    });
  }

  static std::size_t cost(const Out& out) { return out.bytes.size() + FrameOverhead; }

  // The peer does not take what it asks for: what waits unwritten goes, and the close follows
  // the frame in flight (or the write limit ends the connection).
  void overBudget() {
    closing.store(true);
    discarding = true;
    if (closeQueued) return;
    std::size_t keep = writing ? outgoing.size() : 0;
    while (queue.size() > keep) {
      queuedBytes -= cost(queue.back());
      queue.pop_back();
      backlog.fetch_sub(1);
    }
    queueClose(ClosePolicy, "write budget exceeded");
  }

  void queueClose(uint16_t code, std::string_view reason) {
    backlog.fetch_add(1);
    enqueue(Out{EncodeFrame(Opcode::Close, ClosePayload(code, reason)), true});
  }

  // Writes the frames queued now (up to a batch at a time) in gathered writes; a close frame is
  // always the last one queued. On a plain connection a batch that the socket takes at once is
  // written here, with no completion to wait for; the rest goes out asynchronously.
  void writeNext() {
    for (;;) {
      writing = true;
      outgoing.clear();
      std::size_t bytes = 0;
      bool closes = false;
      for (const auto& out : queue) {
        if (outgoing.size() == WriteBatchFrames || (bytes > 0 && bytes + out.bytes.size() > WriteBatchBytes)) break;
        outgoing.emplace_back(asio::buffer(out.bytes));
        bytes += out.bytes.size();
        closes = out.close;
      }
      std::size_t done = closes ? 0 : writeNow();
      if (done < bytes) return writeRest(done);
      if (!completed({})) return;
    }
  }

  // Writes what the socket takes without waiting (plain connections only); answers the bytes.
  std::size_t writeNow() {
    auto* plain = std::get_if<listener::PlainStream>(&h->stream);
    if (!plain) return 0;
    auto& sock = plain->socket();
    ErrorCode ec;
    if (!sock.non_blocking()) sock.non_blocking(true, ec);
    std::size_t n = ec ? 0 : sock.write_some(outgoing, ec);
    return ec ? 0 : n;  // a failure shows again in the asynchronous write, which reports it
  }

  // The batch from byte `skip` on, asynchronously, within the write limit.
  void writeRest(std::size_t skip) {
    auto rest = outgoing;
    auto first = rest.begin();
    while (skip >= first->size()) skip -= (first++)->size();
    *first += skip;
    rest.erase(rest.begin(), first);
    writeSince = Clock::now();
    if (!writeTimerArmed) armWriteTimer(writeSince + writeLimit);
    std::visit(
        [&](auto& s) {
          asio::async_write(s, std::move(rest), [self = shared_from_this()](ErrorCode ec, std::size_t) {
            if (self->completed(ec)) self->writeNext();
            self->wake();
          });
        },
        h->stream);
  }

  // One timer watches every write: it is armed when none is, and a write still in flight when it
  // fires ends the connection once it has taken the write limit.
  void armWriteTimer(Clock::time_point at) {
    writeTimerArmed = true;
    writeTimer.expires_at(at);
    writeTimer.async_wait([self = shared_from_this()](ErrorCode ec) {
      self->writeTimerArmed = false;
      if (ec || self->closed || !self->writing) return;
      auto due = self->writeSince + self->writeLimit;
      if (Clock::now() >= due) return self->shutdownNow();  // the frames did not go out in time
      self->armWriteTimer(due);
    });
  }

  // The batch of outgoing is written (or failed); true when the next batch may go at once.
  bool completed(ErrorCode ec) {
    writing = false;
    bool wasClose = false;
    for (std::size_t i = 0; i < outgoing.size() && !queue.empty(); ++i) {
      wasClose = queue.front().close;
      queuedBytes -= cost(queue.front());
      queue.pop_front();
      backlog.fetch_sub(1);
    }
    outgoing.clear();
    if (ec || closed) {
      shutdownNow();
      dropQueue();
    } else if (wasClose) {
      closeWritten = true;
      // At shutdown the peer's answer is not awaited: the server waits for this connection.
      if (peerClosed || h->ctx.Done()) {
        shutdownNow();
      } else {
        graceTimer.expires_after(CloseGrace);
        graceTimer.async_wait([self = shared_from_this()](ErrorCode e) {
          if (!e) self->shutdownNow();
        });
      }
    } else if (!queue.empty()) {
      return true;
    }
    return false;
  }

  void readNext() {
    std::visit(
        [&](auto& s) {
          s.async_read_some(asio::buffer(readBuf), [self = shared_from_this()](ErrorCode ec, std::size_t n) {
            if (ec) return self->shutdownNow();
            self->received(std::string_view(self->readBuf.data(), n));
            if (!self->closed) self->readNext();
          });
        },
        h->stream);
  }

  void received(std::string_view bytes) {
    if (discarding) return;
    std::vector<Message> msgs;
    auto fed = reader.Feed(bytes, msgs);
    for (auto& m : msgs) {
      switch (m.op) {
        case Opcode::Text:
        case Opcode::Binary: {
          std::lock_guard lock(mu);
          if (cb.message && !closeQueued) cb.message(std::move(m.payload));
          break;
        }
        case Opcode::Ping:
          if (!closeQueued) {
            backlog.fetch_add(1);
            enqueue(Out{EncodeFrame(Opcode::Pong, m.payload)});
          }
          break;
        case Opcode::Pong: {
          std::lock_guard lock(mu);
          if (cb.pong) cb.pong(m.payload);
          break;
        }
        case Opcode::Close: {
          peerClosed = true;
          discarding = true;
          endRead();
          if (closeWritten) return shutdownNow();
          // A valid code is echoed; a close that breaks the rules is answered with why.
          auto peer = ReadClose(m.payload);
          if (!peer) return queueClose(peer.error().code, peer.error().reason);
          queueClose(peer->first == CloseNoStatus ? CloseNormal : peer->first, "");
          return;
        }
        case Opcode::Continuation: break;
      }
    }
    if (!fed) {
      discarding = true;
      endRead();
      queueClose(fed.error().code, fed.error().reason);
    }
  }

  void endRead() {
    closing.store(true);
    if (!ended.exchange(true)) wake();
  }

  // Ends the connection now; pending operations complete with errors.
  void shutdownNow() {
    if (closed) return;
    closed = true;
    closing.store(true);
    writeTimer.cancel();
    graceTimer.cancel();
    wakeTimer.cancel();
    ErrorCode ignored;
    std::visit([&](auto& s) { boost::beast::get_lowest_layer(s).socket().close(ignored); }, h->stream);
    if (!writing) dropQueue();
    endRead();
  }

  void dropQueue() {
    backlog.fetch_sub(queue.size());
    queue.clear();
    queuedBytes = 0;
  }

  std::unique_ptr<listener::Hijacked> h;
  asio::any_io_executor ex;
  asio::steady_timer writeTimer, graceTimer, wakeTimer;
  const std::chrono::milliseconds writeLimit;
  Reader reader{true};
  std::array<char, 4096> readBuf{};
  // Strand only.
  std::deque<Out> queue;                     // a frame stays where it is until written, so outgoing can point into it
  std::vector<asio::const_buffer> outgoing;  // the frames of the write in flight, from the queue's front
  std::size_t queuedBytes = 0;               // the queue's cost against the write budget
  bool writing = false, closeQueued = false, closeWritten = false, peerClosed = false, closed = false;
  bool discarding = false, flushDeferred = false, writeTimerArmed = false;
  Clock::time_point writeSince;                         // when the write in flight began
  Clock::time_point wakeAt = Clock::time_point::max();  // the owner's pending wake-up
  // Shared with the owner.
  std::mutex mu;  // guards cb, so the owner can take the callbacks away
  Callbacks cb;
  std::atomic<std::size_t> backlog{0};
  std::atomic<bool> ended{false}, closing{false};
};

std::unique_ptr<Socket> Socket::Accept(listener::Request& r, listener::ResponseWriter& w,
                                       const std::function<bool(std::string_view origin)>& originOK,
                                       const std::function<bool()>& admit, std::chrono::milliseconds writeLimit) {
  if (r.method != "GET" || r.version < 11 || !hasToken(r.header.Get("Connection"), "upgrade") ||
      !hasToken(r.header.Get("Upgrade"), "websocket")) {
    refuse(w, 426, "WebSocket upgrade required\n");
    return nullptr;
  }
  if (r.header.Get("Sec-WebSocket-Version") != "13") {
    refuse(w, 400, "unsupported WebSocket version\n");
    return nullptr;
  }
  std::string_view key = r.header.Get("Sec-WebSocket-Key");
  if (!ValidKey(key)) {
    refuse(w, 400, "invalid Sec-WebSocket-Key\n");
    return nullptr;
  }
  if (r.header.Has("Origin") && !originOK(r.header.Get("Origin"))) {
    refuse(w, 403, "origin not allowed\n");
    return nullptr;
  }
  if (!admit()) {
    w.Header().Set("Retry-After", "5");
    refuse(w, 429, "too many sockets waiting to authenticate\n");
    return nullptr;
  }
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      AcceptKey(key) + "\r\n\r\n";
  w.WriteHeader(101);
  auto taken = w.Hijack();
  if (!taken) return nullptr;
  auto impl = std::make_shared<Impl>(std::move(*taken), writeLimit);
  impl->send(Impl::Out{std::move(answer)});
  return std::unique_ptr<Socket>(new Socket(std::move(impl)));
}

Socket::~Socket() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->cb = {};
  }
  impl_->closing.store(true);
  // A queued close frame still goes out, within its write limit, and ends the connection.
  asio::post(impl_->ex, [impl = impl_] {
    if (!impl->closeQueued) impl->shutdownNow();
  });
}

void Socket::Start(Callbacks cb) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->cb = std::move(cb);
  }
  asio::post(impl_->ex, [impl = impl_] {
    auto early = impl->h->buffer.data();
    std::string bytes(static_cast<const char*>(early.data()), early.size());
    impl->h->buffer.consume(impl->h->buffer.size());
    if (!bytes.empty()) impl->received(bytes);
    if (!impl->closed) impl->readNext();
  });
}

bool Socket::Send(Opcode op, std::string payload) { return impl_->send(Impl::Out{EncodeFrame(op, payload)}); }

void Socket::Post(std::function<void()> f) { asio::post(impl_->ex, std::move(f)); }

std::function<void(std::function<void()>)> Socket::Poster() const {
  return [ex = impl_->ex](std::function<void()> f) { asio::post(ex, std::move(f)); };
}

void Socket::WakeAt(std::chrono::steady_clock::time_point t) {
  // Owners ask again after every step, mostly for the same time: the timer stays as it is then.
  if (t == impl_->wakeAt) return;
  impl_->wakeAt = t;
  impl_->wakeTimer.expires_at(t);
  if (t == std::chrono::steady_clock::time_point::max()) return;
  impl_->wakeTimer.async_wait([impl = impl_](ErrorCode ec) {
    if (ec) return;
    impl->wakeAt = std::chrono::steady_clock::time_point::max();
    impl->wake();
  });
}

void Socket::RunBlocking(std::function<void()> f) { impl_->h->runBlocking(std::move(f)); }

std::size_t Socket::Backlog() const { return impl_->backlog.load(); }

void Socket::Close(uint16_t code, std::string_view reason) {
  if (impl_->closing.exchange(true)) return;
  asio::post(impl_->ex, [impl = impl_, code, reason = std::string(reason)] { impl->queueClose(code, reason); });
}

bool Socket::Ended() const { return impl_->ended.load(); }

const base::Context& Socket::Ctx() const { return impl_->h->ctx; }

}  // namespace orvo::api::ws
