#include "listener/http_server.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <variant>

#include "listener/handler_pool.h"
#include "listener/hijack.h"
#include "tlsmgr/server_config.h"

namespace orvo::listener {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using ErrorCode = boost::system::error_code;
using Proto = asio::generic::stream_protocol;
using Socket = PlainStream::socket_type;
using Parser = http::request_parser<http::buffer_body>;

namespace {

// Past this much buffered body the head goes out and the body streams.
constexpr std::size_t ResponseBufferBytes = 4096;
// Unread request body the server still reads away to keep the connection.
constexpr std::size_t DrainBodyBytes = 256 * 1024;
// The most one write may carry, so a slow reader still shows progress within the write timeout.
constexpr std::size_t WriteSliceBytes = 256 * 1024;
constexpr auto TLSCloseWait = 1s;
constexpr auto LingerWait = 500ms;

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

std::string StatusLine(int status) {
  auto reason = http::obsolete_reason(http::status(unsigned(status)));
  std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
  if (reason.empty() || reason == "<unknown-status>") {
    line += "status code " + std::to_string(status);
  } else {
    line.append(reason.data(), reason.size());
  }
  return line + "\r\n";
}

std::string HTTPDate() {
  time_t now = time(nullptr);
  tm t{};
  gmtime_r(&now, &t);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &t);
  return buf;
}

// The response a connection gets when its request head does not parse.
std::string RejectResponse(int status) {
  std::string text = std::to_string(status) + (status == 431 ? " Request Header Fields Too Large" : " Bad Request");
  return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
}

// A header name that a client parses as one: a non-empty token (RFC 9110).
bool ValidFieldName(std::string_view name) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
  });
}

// One header line. A value that carries outside text (a file name, a redirect target) can
// never start a header or a body of its own: its line breaks are written as blanks.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out += ": ";
  for (char c : value) out += c == '\r' || c == '\n' ? ' ' : c;
  out += "\r\n";
}

std::optional<int64_t> ParseLength(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

class Connection;

namespace detail {
struct ServerState {
  ServerState(Handler h, ServerOptions o)
      : handler(std::move(h)), opts(std::move(o)), log(opts.log ? *opts.log : base::DefaultLogger()) {
    pool = std::make_unique<HandlerPool>(opts.maxHandlers);
    for (int i = 0; i < std::max(opts.ioThreads, 1); ++i) ioThreads.emplace_back([this] { ioc.run(); });
  }

  void startConn(Conn c);
  bool isDraining() {
    std::lock_guard lock(mu);
    return draining;
  }
  // Whether a connection finishing its request should close rather than wait for the next one.
  bool shouldRelease() {
    std::lock_guard lock(mu);
    return draining || wantRoom;
  }
  void beginActive() {
    std::lock_guard lock(mu);
    ++active;
  }
  void endActive() {
    {
      std::lock_guard lock(mu);
      --active;
    }
    cv.notify_all();
  }
  void forget(const std::shared_ptr<Connection>& c) {
    {
      std::lock_guard lock(mu);
      conns.erase(c);
    }
    cv.notify_all();
  }
  // Raises draining and closes the listener; the connections as they were at that moment.
  std::vector<std::shared_ptr<Connection>> stopAccepting() {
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

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  Handler handler;
  ServerOptions opts;
  base::Logger log;
  base::Context hardCtx = base::Context().withCancel();
  base::Context drainCtx = hardCtx.withCancel();

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<std::shared_ptr<Connection>> conns;
  std::size_t active = 0;
  bool draining = false;
  bool wantRoom = false;  // a new connection waits for a free place
  ChanListener* listener = nullptr;

  std::unique_ptr<HandlerPool> pool;
  std::vector<std::jthread> ioThreads;
};
}  // namespace detail

// One served connection. Everything that touches the stream runs on the connection's strand;
// the handler's thread reaches it through sync(), which posts there and waits.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Stream = std::variant<PlainStream, TLSStream>;
  enum class State { Handshake, Idle, Head, Active, Closing, Closed, Hijacked };

  Connection(detail::ServerState& srv, Socket sock, std::shared_ptr<asio::ssl::context> sslCtx, int fd, std::string peer,
             bool tunnel)
      : srv(srv),
        ex(sock.get_executor()),
        sslCtx(std::move(sslCtx)),
        stream(this->sslCtx ? Stream(std::in_place_index<1>, std::move(sock), *this->sslCtx)
                            : Stream(std::in_place_index<0>, std::move(sock))),
        fd(fd),
        peer(std::move(peer)),
        tunnel(tunnel) {}

  void start() {
    if (auto* t = std::get_if<TLSStream>(&stream)) {
      state = State::Handshake;
      beast::get_lowest_layer(*t).expires_after(srv.opts.readHeaderTimeout);
      t->async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](ErrorCode ec) {
        if (ec) return self->handshakeFailed(ec);
        self->readHead();
      });
      return;
    }
    readHead();
  }

  // On the strand, at the start of a drain: connections without a request in hand go.
  void closeIfIdle() {
    if (state == State::Handshake || state == State::Idle || state == State::Head) closeNow();
  }
  // On the strand, when the server is full: a keep-alive connection between requests makes room.
  void evictIfBetweenRequests() {
    if (state == State::Idle) closeNow();
  }

  void closeNow() {
    if (state == State::Closed || state == State::Hijacked) return;
    state = State::Closed;
    std::visit([](auto& s) { beast::get_lowest_layer(s).close(); }, stream);
    srv.forget(shared_from_this());
  }

  // Runs on a pool thread: the handler, the end of the response, and the way on.
  void runHandler();

  // The handler thread's I/O: init(stream, done) starts one operation on the strand; waits
  // for it. The timeout bounds that operation.
  template <class Init>
  ErrorCode sync(std::chrono::milliseconds timeout, Init init) {
    if (broken) return asio::error::broken_pipe;
    std::promise<ErrorCode> done;
    auto result = done.get_future();
    asio::post(ex, [&] {
      if (state == State::Closed) return done.set_value(asio::error::operation_aborted);
      std::visit(
          [&](auto& s) {
            beast::get_lowest_layer(s).expires_after(timeout);
            init(s, [&done](ErrorCode ec, std::size_t) { done.set_value(ec); });
          },
          stream);
    });
    ErrorCode ec = result.get();
    if (ec && ec != http::error::need_buffer) broken = true;
    return ec;
  }

  // Writes in slices so that the write timeout bounds a stall, not the time a large body takes.
  ErrorCode writeAll(const std::vector<asio::const_buffer>& bufs) {
    beast::buffers_suffix<std::vector<asio::const_buffer>> rest(bufs);
    while (beast::buffer_bytes(rest) > 0) {
      auto slice = beast::buffers_prefix(WriteSliceBytes, rest);
      if (auto ec = sync(srv.opts.writeTimeout,
                         [&](auto& s, auto done) { asio::async_write(s, slice, std::move(done)); }))
        return ec;
      rest.consume(WriteSliceBytes);
    }
    return {};
  }

  base::Result<std::unique_ptr<Hijacked>> hijack() {
    std::promise<std::unique_ptr<Hijacked>> taken;
    auto result = taken.get_future();
    asio::post(ex, [&] {
      if (state == State::Closed) return taken.set_value(nullptr);
      std::visit([](auto& s) { beast::get_lowest_layer(s).expires_never(); }, stream);
      taken.set_value(std::unique_ptr<Hijacked>(new Hijacked{std::move(stream), sslCtx, std::move(buffer),
                                                              parser->release(), srv.drainCtx.withCancel()}));
      state = State::Hijacked;
    });
    auto h = result.get();
    if (!h) return base::Fail("http: connection closed");
    hijacked = true;
    srv.forget(shared_from_this());
    return h;
  }

  detail::ServerState& srv;
  asio::any_io_executor ex;
  std::shared_ptr<asio::ssl::context> sslCtx;
  Stream stream;
  const int fd;
  const std::string peer;
  const bool tunnel;
  beast::flat_buffer buffer;
  std::optional<Parser> parser;
  State state = State::Idle;
  // Handler-thread side: an operation failed or timed out, so the stream is done with.
  bool broken = false;
  bool hijacked = false;

 private:
  void handshakeFailed(ErrorCode ec) {
    std::string why = tlsmgr::HandshakeError(std::get<TLSStream>(stream).native_handle());
    if (why.empty()) why = ec.message();
    srv.log.debug("http: TLS handshake error from " + peer + ": " + why);
    closeNow();
  }

  // Waits, within the idle timeout, for a keep-alive connection's next request.
  void awaitNext() {
    if (srv.shouldRelease()) return closeGraceful();
    if (buffer.size() > 0) return readHead();
    state = State::Idle;
    std::visit(
        [&](auto& s) {
          beast::get_lowest_layer(s).expires_after(srv.opts.idleTimeout);
          s.async_read_some(buffer.prepare(4096), [self = shared_from_this()](ErrorCode ec, std::size_t n) {
            self->buffer.commit(n);
            if (ec || self->state != State::Idle) return self->closeNow();
            self->readHead();
          });
        },
        stream);
  }

  void readHead() {
    state = State::Head;
    parser.emplace();
    parser->header_limit(std::uint32_t(srv.opts.maxHeaderBytes));
    parser->body_limit(boost::none);  // the handler decides how much body it takes
    std::visit(
        [&](auto& s) {
          beast::get_lowest_layer(s).expires_after(srv.opts.readHeaderTimeout);
          http::async_read_header(s, buffer, *parser,
                                  [self = shared_from_this()](ErrorCode ec, std::size_t) { self->onHead(ec); });
        },
        stream);
  }

  void onHead(ErrorCode ec) {
    if (state != State::Head) return;
    if (ec) {
      bool malformed = ec.category() == http::make_error_code(http::error::bad_method).category() &&
                       ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (malformed) return reject(ec == http::error::header_limit ? 431 : 400);
      return closeNow();  // gone, reset or too slow: nothing to answer
    }
    std::visit([](auto& s) { beast::get_lowest_layer(s).expires_never(); }, stream);
    state = State::Active;
    srv.beginActive();
    srv.pool->Submit([self = shared_from_this()] { self->runHandler(); });
  }

  void reject(int status) {
    state = State::Closing;
    auto text = std::make_shared<std::string>(RejectResponse(status));
    std::visit(
        [&](auto& s) {
          beast::get_lowest_layer(s).expires_after(srv.opts.writeTimeout);
          asio::async_write(s, asio::buffer(*text), [self = shared_from_this(), text](ErrorCode, std::size_t) {
            self->closeGraceful();
          });
        },
        stream);
  }

  // Ends the connection so the client still reads the last response: TLS close_notify, then a
  // half-close and a short wait for the client's end before the socket closes.
  void closeGraceful() {
    if (state == State::Closed || state == State::Hijacked) return;
    state = State::Closing;
    if (auto* t = std::get_if<TLSStream>(&stream)) {
      beast::get_lowest_layer(*t).expires_after(TLSCloseWait);
      t->async_shutdown([self = shared_from_this()](ErrorCode) { self->linger(); });
      return;
    }
    linger();
  }

  void linger() {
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

  void discardUntilEnd(std::shared_ptr<std::array<char, 4096>> scratch) {
    std::visit(
        [&](auto& s) {
          beast::get_lowest_layer(s).async_read_some(
              asio::buffer(*scratch), [self = shared_from_this(), scratch](ErrorCode ec, std::size_t) {
                if (ec) return self->closeNow();
                self->discardUntilEnd(scratch);
              });
        },
        stream);
  }

  friend class RequestImpl;
  friend class ResponseImpl;
};

// The request as the handler sees it; the body comes through the connection's parser.
class RequestImpl final : public Request {
 public:
  explicit RequestImpl(Connection& c) : conn(c) {
    const auto& h = c.parser->get();
    method = std::string(h.method_string());
    target = std::string(h.target());
    auto q = target.find('?');
    path = target.substr(0, q);
    if (q != std::string::npos) query = target.substr(q + 1);
    version = int(h.version());
    for (const auto& f : h) header.Add(f.name_string(), f.value());
    remoteAddr = c.peer;
    tls = c.sslCtx != nullptr;
    tunnel = c.tunnel;
    ctx = c.srv.hardCtx.withCancel();
    keepAlive = h.keep_alive();
    expectContinue = version == 11 && ::strcasecmp(std::string(header.Get("Expect")).c_str(), "100-continue") == 0;
  }

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    Parser& p = *conn.parser;
    if (n == 0 || p.is_done()) return 0;
    if (expectContinue && !continueSent) {
      continueSent = true;
      static constexpr std::string_view Continue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (auto ec = conn.writeAll({asio::buffer(Continue.data(), Continue.size())}))
        return base::Fail("http: write 100 Continue: " + ec.message());
    }
    for (;;) {
      auto& body = p.get().body();
      body.data = buf;
      body.size = n;
      body.more = true;
      auto ec = conn.sync(conn.srv.opts.readTimeout,
                          [&](auto& s, auto done) { http::async_read_some(s, conn.buffer, p, std::move(done)); });
      if (ec && ec != http::error::need_buffer) return base::Fail("http: read request body: " + ec.message());
      std::size_t got = n - p.get().body().size;
      if (got > 0 || p.is_done()) return got;
    }
  }

  bool ClientGone() const override {
    pollfd pfd{conn.fd, POLLRDHUP, 0};
    if (::poll(&pfd, 1, 0) <= 0) return false;
    return (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  // Reads away what the handler left of the body so the connection can serve the next request.
  bool drainBody() {
    if (conn.parser->is_done()) return true;
    if (expectContinue && !continueSent) return false;  // the client may never send it
    char scratch[8192];
    for (std::size_t total = 0; total < DrainBodyBytes;) {
      auto n = Read(scratch, sizeof scratch);
      if (!n) return false;
      if (*n == 0) return true;
      total += *n;
    }
    return false;
  }

  Connection& conn;
  bool keepAlive = false;
  bool expectContinue = false;
  bool continueSent = false;
};

// Buffers small answers whole; streams larger ones chunked (or with the handler's length).
class ResponseImpl final : public ResponseWriter {
 public:
  ResponseImpl(Connection& c, RequestImpl& r) : conn(c), req(r), headOnly(r.method == "HEAD") {}

  Headers& header() override { return hdr; }

  void WriteHeader(int status) override {
    if (code == 0) code = status;
  }

  base::Result<void> Write(std::string_view data) override {
    if (conn.broken || conn.hijacked) return base::Fail("http: connection closed");
    if (code == 0) WriteHeader(200);
    if (!BodyAllowed(code)) return base::Fail("http: request method or response status code does not allow body");
    accepted += data.size();
    if (headOnly) return {};
    if (headSent && declared && accepted > std::size_t(*declared))
      return base::Fail("http: wrote more than the declared Content-Length");
    if (!headSent && buf.size() + data.size() < ResponseBufferBytes) {
      buf.append(data);
      return {};
    }
    return send(data, false);
  }

  base::Result<void> Flush() override {
    if (conn.broken || conn.hijacked) return base::Fail("http: connection closed");
    if (code == 0) WriteHeader(200);
    return send({}, false);
  }

  int status() const override { return code; }
  std::size_t written() const override { return accepted; }

  base::Result<std::unique_ptr<Hijacked>> Hijack() override {
    if (headSent) return base::Fail("http: connection cannot be taken over after the response started");
    return conn.hijack();
  }

  // After the handler: sends what is left; whether the connection may serve another request.
  bool finish() {
    if (conn.broken || conn.hijacked) return false;
    if (code == 0) WriteHeader(200);
    if (!send({}, true)) return false;
    if (declared && !headOnly && accepted != std::size_t(*declared)) return false;
    return !closeAfter;
  }

 private:
  // The head, framing the body: whole (complete), fixed length, chunked, or until close.
  std::string head(bool complete) {
    hdr.Del("Transfer-Encoding");
    if (!BodyAllowed(code)) {
      hdr.Del("Content-Length");
    } else if (complete && !hdr.Has("Content-Length") && !(headOnly && accepted == 0)) {
      hdr.Set("Content-Length", std::to_string(headOnly ? accepted : buf.size()));
    }
    if (hdr.Has("Content-Length")) declared = ParseLength(hdr.Get("Content-Length"));
    if (BodyAllowed(code) && !declared && !complete && !headOnly) {
      if (req.version >= 11) {
        chunked = true;
        hdr.Set("Transfer-Encoding", "chunked");
      } else {
        closeAfter = true;
      }
    }
    if (!req.keepAlive || conn.srv.shouldRelease() || ::strcasecmp(std::string(hdr.Get("Connection")).c_str(), "close") == 0)
      closeAfter = true;
    if (closeAfter) hdr.Set("Connection", "close");
    if (!hdr.Has("Date")) hdr.Set("Date", HTTPDate());
    std::string out = StatusLine(code);
    for (const auto& [k, v] : hdr.fields())
      if (ValidFieldName(k)) AppendField(out, k, v);  // a name no client would parse is dropped
    return out + "\r\n";
  }

  base::Result<void> send(std::string_view extra, bool final) {
    std::string pre = headSent ? std::string() : head(final);
    headSent = true;
    std::size_t payload = buf.size() + extra.size();
    std::string chunkHead, tail;
    if (chunked && payload > 0) {
      char hex[32];
      auto [end, ec] = std::to_chars(hex, hex + sizeof hex, payload, 16);
      chunkHead.assign(hex, end);
      chunkHead += "\r\n";
      tail = "\r\n";
    }
    if (chunked && final) tail += "0\r\n\r\n";
    std::vector<asio::const_buffer> bufs;
    for (std::string_view part : {std::string_view(pre), std::string_view(chunkHead), std::string_view(buf), extra,
                                  std::string_view(tail)})
      if (!part.empty()) bufs.emplace_back(part.data(), part.size());
    ErrorCode ec;
    if (!bufs.empty()) ec = conn.writeAll(bufs);
    buf.clear();
    if (ec) return base::Fail("http: write response: " + ec.message());
    return {};
  }

  Connection& conn;
  RequestImpl& req;
  const bool headOnly;
  Headers hdr;
  int code = 0;
  bool headSent = false;
  bool chunked = false;
  bool closeAfter = false;
  std::optional<int64_t> declared;
  std::string buf;
  std::size_t accepted = 0;
};

void Connection::runHandler() {
  RequestImpl req(*this);
  ResponseImpl w(*this, req);
  bool crashed = false;
  try {
    srv.handler(req, w);
  } catch (const std::exception& e) {
    crashed = true;
    srv.log.error("http: panic serving " + peer + ": " + e.what());
  } catch (...) {
    crashed = true;
    srv.log.error("http: panic serving " + peer + ": unknown exception");
  }
  req.ctx.cancel();
  if (hijacked) return srv.endActive();
  bool keep = !crashed && w.finish() && req.keepAlive && req.drainBody() && !srv.isDraining();
  asio::post(ex, [self = shared_from_this(), keep] {
    if (self->state != State::Active) return;
    keep ? self->awaitNext() : self->closeGraceful();
  });
  srv.endActive();
}

void detail::ServerState::startConn(Conn c) {
  int domain = 0, protocol = 0;
  socklen_t len = sizeof domain;
  getsockopt(c.fd(), SOL_SOCKET, SO_DOMAIN, &domain, &len);
  len = sizeof protocol;
  getsockopt(c.fd(), SOL_SOCKET, SO_PROTOCOL, &protocol, &len);
  Socket sock(asio::make_strand(ioc));
  ErrorCode ec;
  sock.assign(Proto(domain, protocol), c.fd(), ec);
  if (ec) return;  // c still owns the descriptor and closes it
  int fd = c.release();
  std::shared_ptr<asio::ssl::context> sslCtx;
  if (c.tls()) {
    SSL_CTX_up_ref(c.tls().get());  // the asio context takes one reference of its own
    sslCtx = std::make_shared<asio::ssl::context>(c.tls().get());
  }
  auto conn = std::make_shared<Connection>(*this, std::move(sock), std::move(sslCtx), fd, c.remoteAddr(), c.tunnel());
  {
    std::lock_guard lock(mu);
    conns.insert(conn);
  }
  asio::post(conn->ex, [conn] { conn->start(); });
}

HTTPServer::HTTPServer(Handler handler, ServerOptions opts)
    : impl_(std::make_unique<detail::ServerState>(std::move(handler), std::move(opts))) {}

HTTPServer::~HTTPServer() {
  Close();
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return impl_->active == 0; });
  }
  impl_->pool.reset();
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->ioThreads) t.join();
  impl_->conns.clear();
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
      if (s.isDraining()) return base::Fail(ErrServerClosed);
      return std::unexpected(c.error());
    }
    std::unique_lock lock(s.mu);
    if (!s.draining && s.conns.size() >= s.opts.maxConnections) {
      // Full: connections idling between requests give way (clients reopen them), now or as
      // soon as they finish their request; else the new one waits for a connection to end.
      s.wantRoom = true;
      std::vector<std::shared_ptr<Connection>> all(s.conns.begin(), s.conns.end());
      lock.unlock();
      for (auto& conn : all) asio::post(conn->ex, [conn] { conn->evictIfBetweenRequests(); });
      lock.lock();
      s.cv.wait(lock, [&] { return s.draining || s.conns.size() < s.opts.maxConnections; });
      s.wantRoom = false;
    }
    if (s.draining) return base::Fail(ErrServerClosed);
    lock.unlock();
    s.startConn(std::move(*c));
  }
}

base::Result<void> HTTPServer::Shutdown(std::chrono::milliseconds timeout) {
  detail::ServerState& s = *impl_;
  auto conns = s.stopAccepting();
  s.drainCtx.cancel();
  for (auto& c : conns) asio::post(c->ex, [c] { c->closeIfIdle(); });
  std::unique_lock lock(s.mu);
  if (!s.cv.wait_for(lock, timeout, [&] { return s.active == 0; })) return base::Fail(base::ErrDeadlineExceeded);
  return {};
}

void HTTPServer::Close() {
  detail::ServerState& s = *impl_;
  auto conns = s.stopAccepting();
  s.hardCtx.cancel();
  for (auto& c : conns) asio::post(c->ex, [c] { c->closeNow(); });
}

}  // namespace orvo::listener
