// The body of a webhook post: what happened, on which server, for whom, on which player and
// session, about which item.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "events/event.h"

namespace orvo::store {
class Store;
}

namespace orvo::webhook {

struct ServerRef {
  std::string id;
  std::string name;
};

// The body for a "media.*" event or an "activity" event (sent as "library.new"); the user's
// name and the item are read from the store, and failed reads leave their keys out.
boost::json::object Payload(const base::Context& ctx, store::Store& st, const ServerRef& server,
                            const events::Event& ev);

// An id from a payload value: integers as they are, doubles cut toward zero, decimal text
// (clamped to the 64-bit range); 0 for anything else.
int64_t AsID(const boost::json::value* v);

}  // namespace orvo::webhook
