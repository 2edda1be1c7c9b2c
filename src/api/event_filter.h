// Which events one events socket receives: the opt-in streams a client switched on, and the
// decision by event type, role and user that runs on the publisher's thread for every event.
#pragma once

#include <atomic>
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <string>

#include "events/event.h"

namespace orvo::api {

// The opt-in streams of one socket.
struct FilterSet {
  bool log = false;       // "log" events
  bool metrics = false;   // "metrics.sample"
  bool sessions = false;  // "session.progress"

  // From a message's "filters" array; anything else (absent, null, not an array) switches all off.
  static FilterSet From(const boost::json::value* filters);
};

class Visibility {
 public:
  Visibility(bool owner, std::string userID);

  // Replaces the streams whole; events published afterwards see the new set.
  void SetFilters(FilterSet f);
  // Whether this socket gets the event. Quick and lock-free: it runs under the bus's lock.
  bool operator()(const events::Event& ev) const;

 private:
  const bool owner_;
  const std::string userID_;
  // The FilterSet as one bit per stream, so a reader never takes a lock.
  std::atomic<uint8_t> streams_{0};
};

}  // namespace orvo::api
