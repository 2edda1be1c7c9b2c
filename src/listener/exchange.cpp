// The handler thread's side of a connection: the request and response a handler sees.
#include <poll.h>

#include <charconv>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "base/text.h"
#include "listener/connection.h"
#include "listener/server_state.h"
#include "listener/wire.h"

namespace orvo::listener {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// Past this much buffered body the head goes out and the body streams.
constexpr std::size_t ResponseBufferBytes = 4096;
// Room for a usual response head, so that writing one rarely grows its buffer.
constexpr std::size_t HeadBytes = 512;

}  // namespace

base::Result<std::unique_ptr<Hijacked>> Connection::Hijack() {
  std::unique_ptr<Hijacked> taken;
  {
    std::lock_guard lock(mu);
    if (stopRequested || broken) return base::Fail("http: connection closed");
    std::visit([](auto& s) { beast::get_lowest_layer(s).expires_never(); }, stream);
    idleTimer.cancel();  // its wait holds the connection
    taken.reset(new Hijacked{std::move(stream), sslCtx, std::move(buffer), parser->release(), srv.drainCtx.WithCancel(),
                             [pool = srv.pool.get()](std::function<void()> work) { pool->Submit(std::move(work)); },
                             srv.takenOver->Hold()});
    state = State::Hijacked;
    hijacked = true;
  }
  srv.Forget(shared_from_this());
  return taken;
}

// The request as the handler sees it; the body comes through the connection's parser.
class RequestImpl final : public Request {
 public:
  explicit RequestImpl(Connection& c) : conn(c) {
    const auto& h = c.parser->get();
    method = std::string(h.method_string());
    target = std::string(h.target());
    version = int(h.version());
    for (const auto& f : h) header.Add(f.name_string(), f.value());
    std::string_view origin = target;
    // Declared outside the test: origin points into its origin form until the path is cut.
    auto absolute = SplitAbsoluteForm(target);
    if (absolute) {
      // The authority of an absolute-form target stands in for the Host field.
      header.Set("Host", absolute->authority);
      origin = absolute->originForm;
    }
    auto q = origin.find('?');
    path = std::string(origin.substr(0, q));
    if (q != std::string_view::npos) query = std::string(origin.substr(q + 1));
    remoteAddr = c.peer;
    tls = c.sslCtx != nullptr;
    tunnel = c.tunnel;
    ctx = c.srv.hardCtx.WithCancel();
    keepAlive = h.keep_alive();
    expectContinue = version == 11 && base::EqualFold(header.Get("Expect"), "100-continue");
  }

  // The body was read before the handler ran; nothing here waits on the client.
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::size_t k = std::min(n, conn.body.size() - bodyAt);
    if (k == 0 && n > 0 && conn.bodyCut) return base::Fail(ErrBodyTooLarge);
    std::memcpy(buf, conn.body.data() + bodyAt, k);
    bodyAt += k;
    return k;
  }

  bool ClientGone() const override {
    pollfd pfd{conn.fd, POLLRDHUP, 0};
    if (::poll(&pfd, 1, 0) <= 0) return false;
    return (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  // The rest of the body can be read away after the response: the client sends it unasked.
  bool bodyDrainable() const { return !expectContinue || conn.continued || conn.parser->is_done(); }

  Connection& conn;
  bool keepAlive = false;
  bool expectContinue = false;
  std::size_t bodyAt = 0;  // body bytes handed out
};

// Buffers small answers whole; streams larger ones chunked (or with the handler's length).
class ResponseImpl final : public ResponseWriter {
 public:
  ResponseImpl(Connection& c, RequestImpl& r) : conn(c), req(r), headOnly(r.method == "HEAD") {}

  Headers& Header() override { return hdr; }

  void WriteHeader(int status) override {
    if (code == 0) code = status;
  }

  base::Result<void> Write(std::string_view data) override {
    if (conn.broken || conn.hijacked || handedOver) return base::Fail("http: connection closed");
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
    if (conn.broken || conn.hijacked || handedOver) return base::Fail("http: connection closed");
    if (code == 0) WriteHeader(200);
    return send({}, false);
  }

  int Status() const override { return code; }
  std::size_t Written() const override { return accepted; }

  base::Result<std::unique_ptr<Hijacked>> Hijack() override {
    if (headSent) return base::Fail("http: connection cannot be taken over after the response started");
    return conn.Hijack();
  }

  base::Result<void> SendBody(std::unique_ptr<BodySource> body) override {
    auto refuse = [&](std::string why) -> base::Result<void> {
      body->Ended(false);
      return base::Fail(std::move(why));
    };
    if (conn.broken || conn.hijacked || wire) return refuse("http: connection closed");
    if (code == 0) WriteHeader(200);
    if (!BodyAllowed(code)) return refuse("http: request method or response status code does not allow body");
    if (headOnly) {
      body->Ended(true);
      return {};
    }
    if (auto r = send({}, false); !r) return refuse(r.error().Message());
    wire = std::make_unique<WireBody>(*this, std::move(body));
    return {};
  }

  void AtEnd(std::function<void(std::size_t)> f) override {
    if (over) return f(accepted);
    atEnd.push_back(std::move(f));
  }

  // The body handed to SendBody, framed for the wire; none when there is none.
  std::unique_ptr<BodySource> takeWire() { return std::move(wire); }

  // The answer is over: AtEnd's callbacks run.
  void ended() {
    over = true;
    for (auto& f : std::exchange(atEnd, {})) f(accepted);
  }

  // After the handler: sends what is left; whether the connection may serve another request.
  bool finish() {
    if (conn.broken || conn.hijacked) return false;
    if (code == 0) WriteHeader(200);
    if (!handedOver && !send({}, true)) return false;
    if (declared && !headOnly && accepted != std::size_t(*declared)) return false;
    return !closeAfter;
  }

 private:
  // A body handed to SendBody as it goes on the wire: counted against the declared length, and
  // in chunks, with the last one, when the answer is chunked.
  class WireBody final : public BodySource {
   public:
    WireBody(ResponseImpl& w, std::unique_ptr<BodySource> body) : w_(w), body_(std::move(body)) {
      w_.handedOver = true;
    }

    base::Result<BodyPiece> Next(std::size_t max) override {
      if (!after_.Last()) return std::exchange(after_, {});
      if (done_) return BodyPiece{};
      auto piece = body_->Next(max);
      if (!piece) return piece;
      std::size_t n = piece->bytes.size() + std::size_t(piece->file.length);
      if (piece->Last()) {
        done_ = true;
        if (w_.chunked) piece->bytes = "0\r\n\r\n";
        return piece;
      }
      w_.accepted += n;
      if (w_.declared && w_.accepted > std::size_t(*w_.declared))
        return base::Fail("http: wrote more than the declared Content-Length");
      if (!w_.chunked) return piece;
      char hex[32];
      auto [end, ec] = std::to_chars(hex, hex + sizeof hex, n, 16);
      piece->bytes.insert(0, std::string(hex, end) + "\r\n");
      if (piece->file.length > 0) {
        after_.bytes = "\r\n";
      } else {
        piece->bytes += "\r\n";
      }
      return piece;
    }

    void Ended(bool whole) override { body_->Ended(whole); }

   private:
    ResponseImpl& w_;
    std::unique_ptr<BodySource> body_;
    BodyPiece after_;  // the end of a chunk that holds a file range
    bool done_ = false;
  };

  // The head, framing the body: whole (complete), fixed length, chunked, or until close. The
  // handler's fields go out in their order, then those the server sets (length or framing,
  // connection, date) in place of the handler's own, all written into one buffer.
  std::string head(bool complete) {
    const bool bodyAllowed = BodyAllowed(code);
    bool addLength = false;
    if (bodyAllowed && hdr.Has("Content-Length")) {
      declared = ParseLength(hdr.Get("Content-Length"));
    } else if (bodyAllowed && complete && !(headOnly && accepted == 0)) {
      addLength = true;
      declared = int64_t(headOnly ? accepted : buf.size());
    }
    if (bodyAllowed && !declared && !complete && !headOnly) {
      if (req.version >= 11) {
        chunked = true;
      } else {
        closeAfter = true;
      }
    }
    if (!req.keepAlive || conn.srv.ShouldRelease() || base::EqualFold(hdr.Get("Connection"), "close"))
      closeAfter = true;
    // An HTTP/1.0 client closes unless told that the connection stays open.
    std::string_view connection = closeAfter ? "close" : req.version == 10 ? "keep-alive" : "";

    std::string out;
    out.reserve(HeadBytes);
    AppendStatusLine(out, code);
    for (const auto& [k, v] : hdr.Fields()) {
      bool replaced = base::EqualFold(k, "Transfer-Encoding") ||
                      (!bodyAllowed && base::EqualFold(k, "Content-Length")) ||
                      (!connection.empty() && base::EqualFold(k, "Connection"));
      if (!replaced && ValidFieldName(k)) AppendField(out, k, v);  // a name no client would parse is dropped
    }
    if (addLength) AppendField(out, "Content-Length", std::to_string(*declared));
    if (chunked) AppendField(out, "Transfer-Encoding", "chunked");
    if (!connection.empty()) AppendField(out, "Connection", connection);
    if (!hdr.Has("Date")) AppendField(out, "Date", HTTPDate());
    out += "\r\n";
    return out;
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
    for (std::string_view part :
         {std::string_view(pre), std::string_view(chunkHead), std::string_view(buf), extra, std::string_view(tail)})
      if (!part.empty()) bufs.emplace_back(part.data(), part.size());
    Connection::ErrorCode ec;
    if (!bufs.empty()) ec = conn.WriteAll(bufs);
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
  bool handedOver = false;  // SendBody took the rest of the body
  std::unique_ptr<BodySource> wire;
  std::vector<std::function<void(std::size_t)>> atEnd;
  bool over = false;
};

// One request and its answer, kept until the answer is over: a body handed to SendBody goes out
// after the handler returned.
struct Exchange {
  explicit Exchange(Connection& c) : req(c), w(c, req) {}
  RequestImpl req;
  ResponseImpl w;
};

void Connection::RunHandler() {
  auto ex = std::make_shared<Exchange>(*this);
  bool crashed = false;
  try {
    srv.handler(ex->req, ex->w);
  } catch (const std::exception& e) {
    crashed = true;
    srv.log.Error("http: panic serving " + peer + ": " + e.what());
  } catch (...) {
    crashed = true;
    srv.log.Error("http: panic serving " + peer + ": unknown exception");
  }
  ex->req.ctx.Cancel();
  if (hijacked) {
    ex->w.ended();
    if (exchangeOpen.exchange(false)) srv.EndActive();
    return;
  }
  auto wire = ex->w.takeWire();
  auto finish = [this, ex, crashed](bool whole) {
    // Told before a short answer goes: its client sees nothing the access log has not.
    ex->w.ended();
    bool keep =
        whole && !crashed && ex->w.finish() && ex->req.keepAlive && ex->req.bodyDrainable() && !srv.IsDraining();
    EndExchange(keep);
  };
  if (!wire) return finish(true);
  if (crashed) {
    wire->Ended(false);
    return finish(false);
  }
  SendRest(std::move(wire), std::move(finish));
}

}  // namespace orvo::listener
