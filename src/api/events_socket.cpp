// The events WebSocket: authentication by the first message, the snapshot, then the bus's live
// events as this socket may see them, with pings and the close codes clients rely on.
#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <mutex>
#include <optional>

#include "api/event_filter.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/ws_socket.h"
#include "auth/verifier.h"
#include "base/text.h"
#include "base/wake.h"
#include "events/bus.h"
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

// What the socket's strand callbacks share with the handler's thread.
struct Inbox {
  std::mutex mu;
  std::optional<boost::json::object> first;  // the first message
  FilterSet pending;                         // filters that arrived before the socket had its Visibility
  std::shared_ptr<Visibility> vis;
  std::string lastPong;
};

// A token refusal closes the socket; a failed grants lookup does not.
bool refusal(const base::Error& err) {
  return err.is(auth::ErrUnauthorized) || err.is(auth::ErrTokenExpired) || err.is(auth::ErrForbidden);
}

}  // namespace

bool Server::originAllowed(std::string_view origin, std::string_view requestHost) const {
  std::string host = originHost(origin);
  if (host.empty()) return false;
  if (base::EqualFold(host, requestHost)) return true;
  for (const auto& allowed : origins_)
    if (base::EqualFold(host, originHost(allowed))) return true;
  return false;
}

void Server::handleEvents(listener::Request& r, listener::ResponseWriter& w) {
  auto sock = ws::Socket::Accept(
      r, w, [&](std::string_view origin) { return originAllowed(origin, r.header.Get("Host")); },
      eventsTiming_.writeLimit);
  if (!sock) return;
  serveEvents(r, *sock);
  sock->Close(ws::CloseInternal, "closed");  // no effect after an earlier close
}

void Server::serveEvents(listener::Request& r, ws::Socket& sock) {
  auto log = reqLog(r);
  auto wake = std::make_shared<base::Wake>();
  auto inbox = std::make_shared<Inbox>();
  auto gone = [&] { return sock.Ended() || r.ctx.done() || sock.ctx().done(); };

  sock.Start(ws::Callbacks{
      .message =
          [&sock, inbox, wake](std::string&& text) {
            auto msg = decodeObject(text);
            if (!msg) return sock.Close(ws::CloseInvalidData, "failed to unmarshal JSON");
            std::lock_guard lock(inbox->mu);
            if (!inbox->first) {
              inbox->pending = FilterSet::From(msg->if_contains("filters"));
              inbox->first = std::move(*msg);
              wake->notify();
              return;
            }
            const auto* type = msg->if_contains("type");
            if (!type || !type->is_string() || type->as_string() != "filters") return;
            auto f = FilterSet::From(msg->if_contains("filters"));
            if (inbox->vis) {
              inbox->vis->SetFilters(f);
            } else {
              inbox->pending = f;
            }
          },
      .pong =
          [inbox, wake](std::string_view payload) {
            {
              std::lock_guard lock(inbox->mu);
              inbox->lastPong = payload;
            }
            wake->notify();
          },
      .wake = [wake] { wake->notify(); },
  });

  // The first message, within the limit from the upgrade.
  auto authUntil = Clock::now() + eventsTiming_.authLimit;
  std::optional<boost::json::object> first;
  for (;;) {
    {
      std::lock_guard lock(inbox->mu);
      if (inbox->first) first = inbox->first;
    }
    if (first || gone()) break;
    auto left = authUntil - Clock::now();
    if (left <= Clock::duration::zero()) break;
    wake->wait(r.ctx, left);
  }
  if (!first) {
    if (!gone()) sock.Close(CloseAuth, "auth required");
    return;
  }
  const auto* type = first->if_contains("type");
  if (!type || !type->is_string() || type->as_string() != "auth") return sock.Close(CloseAuth, "auth required");
  std::string token;
  if (const auto* t = first->if_contains("token"); t && t->is_string()) token = t->as_string();

  auto principal = verifier_->VerifyBearer(r.ctx, token);
  if (!principal) {
    log.debug(fmt::format("Auth: rejected the events socket's token — {}", principal.error().message()));
    return sock.Close(CloseAuth, "auth failed");
  }
  if (auto info = r.Value<reqlog::Info>()) info->SetPrincipal(principal->UserID, principal->Role);
  logAuthenticated(r, *principal);

  // The socket stays open only while its token and grant do.
  auto stillValid = [&] {
    auto again = verifier_->VerifyBearer(r.ctx, token);
    if (again || !refusal(again.error())) return true;
    log.debug(fmt::format("Auth: rejected the events socket's token — {}", again.error().message()));
    sock.Close(CloseAuth, "auth failed");
    return false;
  };

  auto vis = std::make_shared<Visibility>(principal->Role == "owner", principal->UserID);
  {
    std::lock_guard lock(inbox->mu);
    vis->SetFilters(inbox->pending);
    inbox->vis = vis;
  }
  // From here on, events published meanwhile wait in the buffer and follow "ready".
  auto sub = events_->SubscribeFuncOverflow(
      SubscriptionBuffer, [vis](const events::Event& ev) { return (*vis)(ev); }, [wake] { wake->notify(); });

  // Hands a frame over once the socket has room for it; false when the socket is done.
  auto deliver = [&](const events::Event& ev) {
    while (sock.Backlog() >= MaxBacklog) {
      if (gone()) return false;
      wake->wait(r.ctx, eventsTiming_.writeLimit);
    }
    return sock.Send(ws::Opcode::Text, events::EventJSON(ev));
  };

  for (const auto& frame : snapshotFrames(r.ctx))
    if ((*vis)(frame) && !deliver(frame)) return;
  events::Event ready{"ready", base::FormatRFC3339Millis(base::NowMs()), true, nullptr};
  if (!deliver(ready)) return;

  auto nextPing = Clock::now() + eventsTiming_.pingInterval;
  std::optional<std::string> awaitedPong;
  auto pongDeadline = Clock::time_point::max();
  uint64_t pings = 0;
  while (!gone()) {
    if (sub.overflow()->fired()) return sock.Close(CloseOverflow, "event overflow");
    while (sock.Backlog() < MaxBacklog) {
      auto ev = sub.queue().tryPop();
      if (!ev) break;
      if (!sock.Send(ws::Opcode::Text, events::EventJSON(*ev))) return;
      if (ev->type == "grants.changed" && !stillValid()) return;
    }
    auto now = Clock::now();
    if (awaitedPong) {
      std::lock_guard lock(inbox->mu);
      if (inbox->lastPong == *awaitedPong) {
        awaitedPong.reset();
        pongDeadline = Clock::time_point::max();
      } else if (now >= pongDeadline) {
        return;  // closed with 1011
      }
    }
    if (!awaitedPong && now >= nextPing) {
      if (!stillValid()) return;
      awaitedPong = std::to_string(++pings);
      if (!sock.Send(ws::Opcode::Ping, *awaitedPong)) return;
      pongDeadline = now + eventsTiming_.pongLimit;
      nextPing = now + eventsTiming_.pingInterval;
    }
    wake->wait(r.ctx, std::min(nextPing, pongDeadline) - Clock::now());
  }
}

}  // namespace orvo::api
