/*
 * Holds a session with the assigned relay and, when it fails, waits and starts another. An attempt
 * takes a cached or fresh assignment, dials, authenticates on the bare connection and then hands
 * that connection to the multiplexer. From there the calling thread accepts streams, bridges them
 * to sockets and pushes these to the HTTP server's sink, while one thread renews the token and
 * another listens for drain requests. Closing the multiplexer is the shared way to stop: it ends
 * the accept loop, the renewal wait and the control reader.
 */
#include "tunnel/client.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <thread>

#include "base/guarded.h"
#include "base/text.h"
#include "tunnel/bridge.h"
#include "tunnel/dial.h"
#include "wire/frame.h"

namespace orvo::tunnel {

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr Duration FirstWait = 1s;
constexpr Duration LongestWait = 60s;
constexpr Duration DialLimit = 10s;
constexpr Duration AuthAnswerLimit = 10s;
constexpr auto RenewBefore = 600s;
constexpr Duration RetryRenewal = 60s;
constexpr auto AssumedTokenLife = 3600s;

namespace frame {
constexpr uint8_t Auth = 1, AuthOK = 2, AuthFailed = 3, Reauth = 4, Drain = 7;
}

std::string TextField(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// A number written as 5.0 or 1e3 parses as a double and so counts as 0, like a missing key.
int64_t IntField(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (v && v->is_int64()) return v->as_int64();
  if (v && v->is_uint64()) return int64_t(v->as_uint64());
  return 0;
}

// The payload as a JSON object, or nothing.
std::optional<json::object> ObjectOf(const std::string& payload) {
  boost::system::error_code ec;
  json::value v = json::parse(payload, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

// The ErrAuthRefused sentinel makes Run drop the token. Detail "expired" with title "Denied" reads
// "expired (Denied)"; one alone stands by itself.
base::Error AuthError(const wire::Frame& f) {
  std::string detail = "unexpected frame";
  if (auto o = f.type == frame::AuthFailed ? ObjectOf(f.payload) : std::nullopt) {
    std::string d = TextField(*o, "detail"), t = TextField(*o, "title");
    detail = d.empty() ? t : t.empty() ? d : d + " (" + t + ")";
  }
  return base::Error("relay auth failed: " + detail, &ErrAuthRefused);
}

std::string ServerName(const std::string& ctlName, const std::string& endpoint) {
  std::string name = ctlName, port;
  // SplitHostPort may have filled name before it returns false, as for "a:b:1", so a failed split
  // clears it.
  if (name.empty() && !SplitHostPort(endpoint, name, port)) name.clear();
  // Certificates and SNI carry names without the trailing root dot.
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

}  // namespace

mux::Config RelayMuxConfig() {
  mux::Config c;
  c.acceptBacklog = 256;
  c.enableKeepAlive = true;
  c.keepAliveInterval = 30s;
  c.connectionWriteTimeout = 15s;
  c.maxStreamWindow = 1 << 20;
  c.streamOpenTimeout = 75s;
  c.streamCloseTimeout = 300s;
  return c;
}

void Client::Run(const base::Context& ctx) {
  Duration wait = FirstWait;
  bool reassign = false;  // a refused token is not offered again
  while (!ctx.Done()) {
    // After a refusal the cache is passed over until a Refresh succeeds; while it fails, a stays
    // empty and the pass only waits.
    std::optional<Assignment> a = reassign ? std::nullopt : o_.provider.Endpoint();
    if (!a) {
      if (auto fresh = o_.provider.Refresh(ctx)) {
        a = std::move(*fresh);
        reassign = false;
      }
    }
    if (a) {
      // A fault within the session ends that session only, which is then reconnected like any.
      base::Result<void> r;
      base::Guarded([&] { r = session(ctx, *a); }, [&](std::string_view what) { r = base::Fail(std::string(what)); });
      if (!r) {
        o_.log.Info("Relay tunnel disconnected \xE2\x80\x94 reconnecting: " + r.error().Message());
        reassign = r.error().Is(ErrAuthRefused);
      }
    }
    if (!o_.timing.sleep(ctx, wait, WaitKind::Reconnect)) break;
    wait = std::min(wait * 2, LongestWait);
  }
}

base::Result<void> Client::session(const base::Context& ctx, const Assignment& a) {
  // Declared first, so destroyed last: the flag falls after the control thread, bridges and
  // multiplexer are gone, and also on the early returns.
  struct Disconnect {
    std::atomic<bool>& flag;
    ~Disconnect() { flag = false; }
  } disconnect{connected_};

  auto conn = DialTLS(a.endpoint, ServerName(o_.ctlName, a.endpoint), DialLimit, o_.mux.connectionWriteTimeout);
  if (!conn) return base::Fail(conn.error());
  auto& t = **conn;
  if (auto w = wire::WriteFrame(t, frame::Auth, json::object{{"v", 1}, {"relayToken", a.token}}); !w) return w;
  t.SetReadTimeout(AuthAnswerLimit);
  auto answer = wire::ReadFrame(t);
  if (!answer) return base::Fail(answer.error());
  // The limit is for the answer alone; left in place, it would also bound the multiplexer's reads
  // on a quiet connection.
  t.SetReadTimeout(std::nullopt);
  if (answer->type != frame::AuthOK) return base::Fail(AuthError(*answer));

  // Seconds since the epoch. If the answer names none, 0 lies in the past, and controlLoop first
  // renews after RetryRenewal, 60 s.
  int64_t expiresAt = 0;
  if (auto ok = ObjectOf(answer->payload)) expiresAt = IntField(*ok, "expiresAt");
  o_.log.Info("Relay tunnel up at " + a.endpoint + " (token expires " + base::FormatRFC3339(expiresAt) + ")");
  connected_ = true;

  std::string relayAddr = t.PeerAddr();
  mux::Session mux(std::move(*conn), mux::Role::Server, o_.mux);
  // Ending ctx thus wakes the Accept below. Declared after mux, so it is unregistered before mux
  // is destroyed.
  std::stop_callback watcher(ctx.Token(), [&mux] { mux.Close(); });
  BridgeSet bridges(o_.log);  // the relayed connections: they end with the session

  auto ctl = mux.Open();
  if (!ctl) return base::Fail(ctl.error());
  std::jthread control([&, ctl = *ctl] {
    guardSession(mux, [&] { controlLoop(ctx, mux, *ctl, SystemTime(std::chrono::seconds(expiresAt))); });
  });
  // Must stay the last local: its Close runs before control is joined. If a fault left the accept
  // loop with the session still up, that join would otherwise wait on a sleeping control loop.
  struct CloseFirst {
    mux::Session& mux;
    ~CloseFirst() { mux.Close(); }
  } closeFirst{mux};  // the control loop and the bridges end with the session

  for (;;) {
    auto stream = mux.Accept();
    if (!stream) return base::Fail(stream.error());
    if (o_.sink.Closed()) {
      (*stream)->Reset();
      continue;
    }
    // Near the stream limit, relayed connections that wait for nothing give way to new ones.
    std::size_t live = mux.NumStreams(), roomAt = o_.mux.maxStreams - o_.mux.maxStreams / 8;
    // With maxStreams at 1000, roomAt is 875, so 880 live streams ask for 5 to go.
    if (live > roomAt) bridges.MakeRoom(live - roomAt);
    auto bridged = bridges.Add(*stream, relayAddr);
    if (!bridged) {
      (*stream)->Reset();
      continue;
    }
    o_.sink.Push(listener::ServerTLS(std::move(*bridged), o_.tlsConfig));
  }
}

// An exception escaping a thread's function would terminate the process, so both control threads
// run their bodies through here.
void Client::guardSession(mux::Session& mux, const std::function<void()>& body) {
  base::Guarded(body, [&](std::string_view what) {
    o_.log.Error("Relay tunnel: " + std::string(what));
    mux.Close();
  });
}

void Client::readControl(mux::Session& mux, mux::Stream& ctl) {
  while (auto f = wire::ReadFrame(ctl)) {
    if (f->type != frame::Drain) continue;
    std::string reason;
    int64_t grace = 0;
    // A payload that is no JSON object still drains, with an empty reason and 0 s logged.
    if (auto o = ObjectOf(f->payload)) {
      reason = TextField(*o, "reasonCode");
      grace = IntField(*o, "graceS");
    }
    o_.log.Info(fmt::format("Relay asked us to drain ({}, {}s grace) \xE2\x80\x94 reconnecting", reason, grace));
    mux.Close();
  }
}

void Client::controlLoop(const base::Context& ctx, mux::Session& mux, mux::Stream& ctl, SystemTime expiry) {
  // A context of its own lets the session's end cut short both the sleep and a Refresh in
  // progress, while ctx itself goes on for the next session.
  base::Context loopCtx = ctx.WithCancel();
  std::stop_callback sessionEnded(mux.Done().Token(), [&loopCtx] { loopCtx.Cancel(); });

  std::jthread reader([&] { guardSession(mux, [&] { readControl(mux, ctl); }); });

  for (;;) {
    // A token with 3600 s left is renewed after 3000 s; one with 500 s left gives -100 s, hence
    // the 60 s wait.
    Duration wait = expiry - RenewBefore - o_.timing.now();
    if (wait <= Duration::zero()) wait = RetryRenewal;
    if (!o_.timing.sleep(loopCtx, wait, WaitKind::Renewal)) break;
    auto fresh = o_.provider.Refresh(loopCtx);
    if (!fresh) {
      o_.log.Warn("Relay token refresh failed: " + fresh.error().Message());
      // expiry is unchanged, so the next wait comes out as RetryRenewal again, until a refresh
      // succeeds.
      continue;
    }
    if (!wire::WriteFrame(ctl, frame::Reauth, json::object{{"relayToken", fresh->token}})) break;
    expiry = fresh->expiresAt.value_or(o_.timing.now() + AssumedTokenLife);
  }
  // Leaving joins the reader, which ends with the session: drains are heard until then.
}

}  // namespace orvo::tunnel
