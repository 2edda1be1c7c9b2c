// The connections the port sniffer holds, from their accept until the HTTP server's queue takes
// them: waiting for a first byte, being refused, or routed and waiting for the hand-over. They are
// counted by client address, so that past the limit the address holding the most gives way
// first, its connection held longest: a storm of connections from a few clients costs their own
// connections, never the descriptors that the others and the rest of the server need.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "listener/conn.h"

namespace orvo::listener {

class HeldConns {
 public:
  class Place;
  using PlaceRef = std::shared_ptr<Place>;

  explicit HeldConns(std::size_t limit);
  HeldConns(const HeldConns&) = delete;
  HeldConns& operator=(const HeldConns&) = delete;

  // Set before the first Take.
  void SetLimit(std::size_t limit);
  // Waits while every place is held by connections already giving way (accepting pauses, the
  // last resort); false once stopped.
  bool WaitForRoom();
  // A place for the connection just accepted on fd from host. When it takes the last free place,
  // the host holding the most gives way: its connection held longest is ended (shut down while
  // it is being routed, so its router drops it; closed at once while it waits for the hand-over).
  PlaceRef Take(int fd, std::string host);
  // The connection of p is routed: it waits for the hand-over, after those routed before it.
  void Queue(const PlaceRef& p, Conn c);
  // The connection routed first, its place given back; waits until one is queued, none once
  // stopped.
  std::optional<Conn> Next();
  // Wakes every waiter for good; connections still queued are closed with this.
  void Stop();
  std::size_t Held() const;

 private:
  struct Host {
    std::list<Place*> live;  // not giving way, held longest first
  };

  // Under mu_: p leaves its host's live places (it gives way, or is given back).
  void leaveHost(Place& p);
  // Under mu_: ends the longest-held live connection of the host holding the most. A queued one
  // comes out of the queue into gone, to be closed outside the lock.
  void makeRoom(std::optional<PlaceRef>& gone);
  void giveBack(Place& p);

  std::size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t held_ = 0;  // places taken, those giving way included until they are given back
  std::unordered_map<std::string, Host> hosts_;
  std::set<std::pair<std::size_t, std::string>> busiest_;  // (live places, host) of every host
  std::list<PlaceRef> queue_;
  bool stopped_ = false;
};

// One held connection; destroying it gives its place back.
class HeldConns::Place {
 public:
  Place(HeldConns& owner, int fd, std::string host) : owner_(owner), fd_(fd), host_(std::move(host)) {}
  ~Place() { owner_.giveBack(*this); }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

 private:
  friend class HeldConns;
  HeldConns& owner_;
  const int fd_;  // open while the place is held
  const std::string host_;
  bool live_ = false;  // in its host's live places
  std::list<Place*>::iterator inHost_;
  bool queued_ = false;
  std::list<PlaceRef>::iterator inQueue_;
  std::optional<Conn> conn_;  // while queued
};

}  // namespace orvo::listener
