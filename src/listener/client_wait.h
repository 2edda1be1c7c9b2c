// What the HTTP server tells of a connection that waits on its client, and the one order in which
// such connections give way when places run short: the server's own places and the relay's
// streams (tunnel::BridgeSet) both decide it here.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace orvo::listener {

// How long a client may take nothing, or stay behind what it owes, before its connection may
// give way.
inline constexpr std::chrono::milliseconds GiveWayAfter{std::chrono::seconds(3)};

// Where a connection stands in the order of giving way: the lower tier first, and within a tier
// the one furthest behind (the earliest since) first.
struct GiveWayRank {
  enum Tier {
    Gone,          // its server side has ended while the relay holds its stream (the bridge's own)
    TakesNothing,  // behind, and no byte moved for the patience
    BehindFloor,   // bytes move, but the request or answer is behind what it owes by the patience or more
    Idle,          // a keep-alive connection between requests
    BodyLagging,   // a request body behind the floor rate by less than the patience
  };
  Tier tier;
  int64_t since;  // steady-clock nanoseconds
  auto operator<=>(const GiveWayRank&) const = default;
};

// Where the server stands with one connection, shared between the server, which moves it from
// state to state while it serves the connection, and whoever ranks it (the server's places, the
// relay bridge that handed the connection over). Times are steady-clock nanoseconds.
//
// While the server waits on the client, the client owes it something by a moment: a request's
// head is owed whole from its first byte (a browser sends it in one packet), a body and an answer
// at the floor rate from their start, each byte paying for its share. What is owed past that
// moment, and when a byte last moved, give the connection its rank.
class ClientWait {
 public:
  // Waiting for the next request of a keep-alive connection, idle since now.
  void IdleSince(int64_t nowNs);
  // Waiting for a request: its first bytes (a TLS hello, a head) came now, and it is owed whole.
  void RequestBegun(int64_t nowNs);
  // The request under way moved now (bytes came, or more are asked for); paidUntilNs: what a
  // body's bytes have paid for at the floor rate (a head's pay for nothing).
  void RequestMoved(int64_t nowNs, std::optional<int64_t> paidUntilNs = std::nullopt);
  // At work: the server itself is busy with the request, and the connection keeps its place.
  void AtWork();
  // Waiting on its answer: the client is to take it from now, paid for until paidUntilNs.
  void AwaitAnswer(int64_t nowNs, int64_t paidUntilNs);
  // The client took more of its answer by now; ignored once the server no longer waits on it.
  void AnswerTaken(int64_t nowNs, int64_t paidUntilNs);

  bool IsIdle() const;
  // The connection's rank, none while it keeps its place: at work, a request or answer that
  // keeps up with what it owes, a head or an answer behind by less than the patience.
  // idleCounts: whether waiting for the next request counts (a bridge with bytes on their way
  // knows better than the server).
  std::optional<GiveWayRank> Rank(int64_t nowNs, std::chrono::nanoseconds patience, bool idleCounts = true) const;

 private:
  enum class Stage { AtWork, Idle, Request, Answer };

  mutable std::mutex mu_;
  Stage stage_ = Stage::AtWork;
  int64_t since_ = 0;       // Idle: since when
  int64_t moved_ = 0;       // Request, Answer: when the client last moved a byte of it (the wait's start counts)
  int64_t paidUntil_ = 0;   // Request, Answer: until when what it moved pays for its time
  bool owedWhole_ = false;  // Request: a head (or the rest of a body read away), owed whole from its start
};
using WaitMark = std::shared_ptr<ClientWait>;

}  // namespace orvo::listener
