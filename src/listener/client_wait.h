// What the HTTP server tells of a connection that waits on its client, and the one order in which
// such connections give way when places run short: the server's own places and the relay's
// streams (tunnel::BridgeSet) both decide it here.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>

namespace orvo::listener {

// How long a client may take nothing, or stay behind the floor rate, before its connection may
// give way.
inline constexpr std::chrono::milliseconds GiveWayAfter{std::chrono::seconds(3)};

// Where a connection stands in the order of giving way: the lower tier first, and within a tier
// the one furthest behind (the earliest since) first.
struct GiveWayRank {
  enum Tier {
    Gone,          // its server side has ended while the relay holds its stream (the bridge's own)
    TakesNothing,  // no byte moved for the patience, and behind the floor rate where one applies
    BehindFloor,   // bytes move, slower than the floor rate by the patience or more
    Idle,          // a keep-alive connection between requests
    BodyLagging,   // a request body behind the floor rate by less than the patience
  };
  Tier tier;
  int64_t since;  // steady-clock nanoseconds
  auto operator<=>(const GiveWayRank&) const = default;
};

// Shared between the server and whoever handed the connection over, written by the server while
// it serves it; times are steady-clock nanoseconds, 0 for none.
struct ClientWait {
  // Since when the connection has waited for its client's next request.
  std::atomic<int64_t> idle{0};
  // While the server waits on the client for a request under way (its TLS hello, head or body)
  // or for its answer to be taken: when the client last moved a byte of it (the wait's start
  // counts as one).
  std::atomic<int64_t> moved{0};
  // Where a floor rate applies (a body, an answer): the moment until which what the client has
  // moved so far pays for its time at that rate. A client at or above the floor keeps it ahead.
  std::atomic<int64_t> owed{0};
  // What moved is about: the answer (true) or the request (false).
  std::atomic<bool> answering{false};

  // The connection's rank, none while it keeps its place: a request its handler works on, a
  // head or hello whose bytes keep coming, a body or answer that keeps up with the floor rate, an
  // answer behind it by less than the patience (its clock starts before the client is seen to
  // take anything).
  // idleCounts: whether waiting for the next request counts (a bridge with bytes on their way
  // knows better than the server).
  std::optional<GiveWayRank> Rank(int64_t nowNs, std::chrono::nanoseconds patience, bool idleCounts = true) const;
};
using WaitMark = std::shared_ptr<ClientWait>;

}  // namespace orvo::listener
