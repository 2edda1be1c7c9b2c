// The events WebSocket: authentication by the first message, the snapshot, then the bus's live
// events as this socket may see them, with pings and the close codes clients rely on. A socket
// lives on its connection's strand and holds no thread: the token checks and the snapshot, which
// may wait on the store, run as blocking work that reports back to the strand.
#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>

#include "api/answers.h"
#include "api/event_filter.h"
#include "api/events_routes.h"
#include "api/ip.h"
#include "api/peer_limit.h"
#include "api/reply.h"
#include "api/request_end.h"
#include "api/ws_socket.h"
#include "auth/verifier.h"
#include "base/text.h"
#include "events/bus.h"
#include "events/names.h"
#include "reqlog/reqlog.h"

namespace orvo::api {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t SubscriptionBuffer = 2048;
// Frames handed to the socket and not yet written; past it the events wait in the subscription's
// buffer, so a client that does not read loses its own socket (4409) and nothing else.
constexpr std::size_t MaxBacklog = 64;

constexpr uint16_t CloseAuth = 4401;
constexpr uint16_t CloseOverflow = 4409;

// The host and port of a URL as an Origin carries it; empty when it is no URL.
std::string originHost(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return "";
  return std::string(u->encoded_host_and_port());
}

// Sockets that have not authenticated yet, per address; relayed sockets all arrive from the
// relay and share one larger allowance.
constexpr std::size_t UnauthenticatedPerAddress = 256;
constexpr std::size_t UnauthenticatedRelayed = 1024;

// A token refusal closes the socket; a failed grants lookup does not.
bool refusal(const base::Error& err) {
  return err.Is(auth::ErrUnauthorized) || err.Is(auth::ErrTokenExpired) || err.Is(auth::ErrForbidden);
}

}  // namespace

EventsRoutes::EventsRoutes(auth::Verifier& verifier, events::Bus* events, LogAuthenticated logAuthenticated,
                           const std::vector<std::string>& origins, EventsTiming timing, SnapshotSources snapshot,
                           const Answers& answers)
    : verifier_(verifier),
      events_(events),
      logAuthenticated_(std::move(logAuthenticated)),
      origins_(origins),
      timing_(timing),
      snapshot_(std::move(snapshot)),
      answers_(answers) {}

bool EventsRoutes::originAllowed(std::string_view origin, std::string_view requestHost) const {
  std::string host = originHost(origin);
  if (host.empty()) return false;
  if (base::EqualFold(host, requestHost)) return true;
  for (const auto& allowed : origins_)
    if (base::EqualFold(host, originHost(allowed))) return true;
  return false;
}

// One socket after the handshake. Everything but the blocking work runs on the socket's strand.
class EventsSession : public std::enable_shared_from_this<EventsSession> {
 public:
  EventsSession(EventsRoutes& routes, std::unique_ptr<ws::Socket> sock, base::Logger log,
                std::shared_ptr<reqlog::Info> info, std::shared_ptr<RequestEnd> end, PeerLimit::Hold waiting)
      : routes_(routes),
        timing_(routes.timing_),
        sock_(std::move(sock)),
        post_(sock_->Poster()),
        ctx_(sock_->Ctx()),
        log_(std::move(log)),
        info_(std::move(info)),
        end_(std::move(end)),
        waiting_(std::move(waiting)),
        authUntil_(Clock::now() + timing_.authLimit) {}

  void Start() {
    auto self = shared_from_this();
    // The callbacks keep the session while the socket lives; finish lets the socket go.
    sock_->Start(ws::Callbacks{
        .message = [self](std::string&& text) { self->onMessage(std::move(text)); },
        .pong = [self](std::string_view payload) { self->lastPong_ = payload; },
        .wake = [self] { self->step(); },
    });
    // On the strand, as finish lets it go there: a socket closed at once finishes before this runs.
    post_([self] {
      if (self->phase_ == Phase::Done) return;
      self->onStop_.emplace(self->ctx_.Token(), [kick = self->kicker()] { kick(); });
      self->step();
    });
  }

 private:
  enum class Phase { AwaitAuth, Verifying, Live, Done };
  using Then = void (EventsSession::*)();

  // From any thread: one step on the strand, however many asked before it ran.
  std::function<void()> kicker() {
    return [pending = kickPending_, post = post_, weak = weak_from_this()] {
      if (pending->exchange(true)) return;
      post([pending, weak] {
        pending->store(false);
        if (auto self = weak.lock()) self->step();
      });
    };
  }

  void setFilters(FilterSet f) {
    std::lock_guard lock(mu_);
    if (vis_) {
      vis_->SetFilters(f);
    } else {
      pending_ = f;
    }
  }

  void onMessage(std::string&& text) {
    if (phase_ == Phase::Done) return;
    auto msg = decodeObject(text);
    if (!msg) return sock_->Close(ws::CloseInvalidData, "failed to unmarshal JSON");
    const auto* type = msg->if_contains("type");
    bool isString = type && type->is_string();
    if (phase_ == Phase::AwaitAuth) {
      if (!isString || type->as_string() != "auth") {
        sock_->Close(CloseAuth, "auth required");
        return finish();
      }
      setFilters(FilterSet::From(msg->if_contains("filters")));
      std::string token;
      if (const auto* t = msg->if_contains("token"); t && t->is_string()) token = t->as_string();
      token_ = token;
      phase_ = Phase::Verifying;
      sock_->RunBlocking([self = shared_from_this(), token = std::move(token)] { self->authenticate(token); });
      return;
    }
    if (isString && type->as_string() == "filters") setFilters(FilterSet::From(msg->if_contains("filters")));
  }

  // Blocking work: the token, the subscription and the snapshot, then back to the strand.
  void authenticate(const std::string& token) {
    auto principal = routes_.verifier_.VerifyBearer(ctx_, token);
    if (!principal) {
      log_.Debug(fmt::format("Auth: rejected the events socket's token — {}", principal.error().Message()));
      return post_([self = shared_from_this()] { self->refuse(); });
    }
    if (info_) info_->SetPrincipal(principal->UserID, principal->Role);
    routes_.logAuthenticated_(log_, *principal);
    auto vis = std::make_shared<Visibility>(principal->Role == "owner", principal->UserID);
    {
      std::lock_guard lock(mu_);
      vis->SetFilters(pending_);
      vis_ = vis;
    }
    // From here on, events published meanwhile wait in the buffer and follow "ready".
    auto sub = std::make_shared<events::Subscription>(routes_.events_->SubscribeFuncOverflow(
        SubscriptionBuffer, [vis](const events::Event& ev) { return (*vis)(ev); }, kicker()));
    std::vector<std::string> frames;
    for (const auto& frame : routes_.snapshotFrames(ctx_))
      if ((*vis)(frame)) frames.push_back(events::EventJSON(frame));
    frames.push_back(
        events::EventJSON(events::Event{"ready", base::FormatRFC3339Millis(base::NowMs()), true, nullptr}));
    post_([self = shared_from_this(), sub, frames = std::move(frames)]() mutable {
      self->goLive(std::move(sub), std::move(frames));
    });
  }

  void goLive(std::shared_ptr<events::Subscription> sub, std::vector<std::string> frames) {
    if (phase_ == Phase::Done) return;  // the subscription ends as it goes
    waiting_.reset();
    sub_ = std::move(sub);
    phase_ = Phase::Live;
    for (auto& frame : frames)
      if (!sock_->Send(ws::Opcode::Text, std::move(frame))) return finish();
    nextPing_ = Clock::now() + timing_.pingInterval;
    step();
  }

  // Whether the socket's token and grant still hold (blocking); a refusal is logged.
  bool stillValid() {
    auto again = routes_.verifier_.VerifyBearer(ctx_, token_);
    if (again || !refusal(again.error())) return true;
    log_.Debug(fmt::format("Auth: rejected the events socket's token — {}", again.error().Message()));
    return false;
  }

  // Checks the token off the strand, then goes on with then, or closes with 4401.
  void recheck(Then then) {
    checking_ = true;
    sock_->RunBlocking([self = shared_from_this(), then] {
      bool ok = self->stillValid();
      self->post_([self, ok, then] {
        self->checking_ = false;
        if (self->phase_ == Phase::Done) return;
        if (!ok) return self->refuse();
        ((*self).*then)();
      });
    });
  }

  void refuse() {
    if (phase_ == Phase::Done) return;
    sock_->Close(CloseAuth, "auth failed");
    finish();
  }

  void ping() {
    auto now = Clock::now();
    awaitedPong_ = std::to_string(++pings_);
    if (!sock_->Send(ws::Opcode::Ping, *awaitedPong_)) return finish();
    pongDeadline_ = now + timing_.pongLimit;
    nextPing_ = now + timing_.pingInterval;
    step();
  }

  // Whatever is due now: the auth limit, events while the socket has room, the ping and its pong.
  void step() {
    if (phase_ == Phase::Done) return;
    if (sock_->Ended() || ctx_.Done()) return finish();
    auto now = Clock::now();
    if (phase_ == Phase::AwaitAuth) {
      if (now < authUntil_) return sock_->WakeAt(authUntil_);
      sock_->Close(CloseAuth, "auth required");
      return finish();
    }
    if (phase_ != Phase::Live || checking_) return;  // the blocking work reports back
    if (sub_->Overflow()->Fired()) {
      sock_->Close(CloseOverflow, "event overflow");
      return finish();
    }
    while (sock_->Backlog() < MaxBacklog) {
      auto ev = sub_->Queue().TryPop();
      if (!ev) break;
      if (!sock_->Send(ws::Opcode::Text, events::EventJSON(*ev))) return finish();
      if (ev->type == events::kGrantsChanged) return recheck(&EventsSession::step);
    }
    if (awaitedPong_) {
      if (lastPong_ == *awaitedPong_) {
        awaitedPong_.reset();
        pongDeadline_ = Clock::time_point::max();
      } else if (now >= pongDeadline_) {
        return finish();  // closed with 1011
      }
    }
    if (!awaitedPong_ && now >= nextPing_) return recheck(&EventsSession::ping);
    sock_->WakeAt(std::min(nextPing_, pongDeadline_));
  }

  // Every way out: the subscription ends, the socket closes with 1011 unless it closed already,
  // the access-log entry closes, and the socket is let go outside its own callbacks.
  void finish() {
    if (phase_ == Phase::Done) return;
    phase_ = Phase::Done;
    if (sub_) sub_->Cancel();
    sub_.reset();
    sock_->Close(ws::CloseInternal, "closed");
    sock_->WakeAt(Clock::time_point::max());
    waiting_.reset();
    end_.reset();
    post_([self = shared_from_this()] {
      self->onStop_.reset();
      self->sock_.reset();
    });
  }

  EventsRoutes& routes_;
  const EventsTiming timing_;
  std::unique_ptr<ws::Socket> sock_;
  const std::function<void(std::function<void()>)> post_;
  const base::Context ctx_;
  const base::Logger log_;
  const std::shared_ptr<reqlog::Info> info_;
  std::shared_ptr<RequestEnd> end_;
  PeerLimit::Hold waiting_;  // held until authenticated
  std::shared_ptr<std::atomic<bool>> kickPending_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::stop_callback<std::function<void()>>> onStop_;

  // Shared with the blocking work.
  std::mutex mu_;
  FilterSet pending_;  // filters that came before the socket had its Visibility
  std::shared_ptr<Visibility> vis_;

  // Strand only (the token is written before the blocking work that reads it starts).
  Phase phase_ = Phase::AwaitAuth;
  const Clock::time_point authUntil_;
  std::string token_;
  std::shared_ptr<events::Subscription> sub_;
  bool checking_ = false;
  Clock::time_point nextPing_ = Clock::time_point::max();
  Clock::time_point pongDeadline_ = Clock::time_point::max();
  std::optional<std::string> awaitedPong_;
  std::string lastPong_;
  uint64_t pings_ = 0;
};

void EventsRoutes::HandleEvents(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  std::string peer = r.tunnel ? "relay" : std::string(HostOf(r.remoteAddr));
  PeerLimit::Hold waiting;
  auto sock = ws::Socket::Accept(
      r, w, [&](std::string_view origin) { return originAllowed(origin, r.header.Get("Host")); },
      [&] {
        waiting = unauthenticated_.Take(peer, r.tunnel ? UnauthenticatedRelayed : UnauthenticatedPerAddress);
        return waiting != nullptr;
      },
      timing_.writeLimit);
  if (!sock) return;
  auto session = std::make_shared<EventsSession>(*this, std::move(sock), answers_.ReqLog(r), r.Value<reqlog::Info>(),
                                                 r.Value<RequestEnd>(), std::move(waiting));
  session->Start();
}

}  // namespace orvo::api
