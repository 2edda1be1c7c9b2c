/*
 * Wraps payloads for sharing and writes an event's JSON by appending to one string, which fixes
 * the key order: type, at, snapshot, data.
 */
#include "events/event.h"

#include <boost/json/value.hpp>

#include "base/json.h"

namespace orvo::events {

Data MakeData(boost::json::value v) { return std::make_shared<const boost::json::value>(std::move(v)); }

std::string EventJSON(const Event& ev) {
  std::string out = "{\"type\":";
  base::AppendJSONString(out, ev.type);
  out += ",\"at\":";
  base::AppendJSONString(out, ev.at);
  if (ev.snapshot) out += ",\"snapshot\":true";
  if (ev.data) {
    out += ",\"data\":";
    base::AppendJSON(out, *ev.data);
  }
  out += '}';
  return out;
}

}  // namespace orvo::events
