// One event of the in-process bus; also the JSON frame of the events WebSocket.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <memory>
#include <string>

namespace orvo::events {

// The payload, shared read-only by every subscriber; empty means no data.
using Data = std::shared_ptr<const boost::json::value>;

struct Event {
  std::string type;       // dotted lower-case word, e.g. "session.progress"
  std::string at;         // RFC 3339 in UTC with milliseconds: "2026-03-07T09:05:03.042Z"
  bool snapshot = false;  // set only on the WebSocket's initial frames
  Data data;
};

using EventPtr = std::shared_ptr<const Event>;

// Wraps a JSON value as event data.
Data MakeData(boost::json::value v);

// The JSON frame {"type","at","snapshot"?,"data"?}: snapshot only when true, data only when present.
std::string EventJSON(const Event& ev);

}  // namespace orvo::events
