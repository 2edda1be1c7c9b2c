// The owner's view of the network: the port, the interfaces, the relay, discovery, the custom
// connections and the cloud's verdict on direct reachability.
#pragma once

#include <functional>

#include "api/caller.h"

namespace orvo::config {
class Config;
}
namespace orvo::prefs {
class Reader;
}

namespace orvo::api {

struct NetStatus;

class NetworkRoutes {
 public:
  // port gives the port the server listens on now.
  NetworkRoutes(const config::Config& cfg, const prefs::Reader& prefs, const NetStatus& net, std::function<int()> port);

  void HandleNetwork(listener::Request& r, listener::ResponseWriter& w, const Caller&);

 private:
  const config::Config& cfg_;
  const prefs::Reader& prefs_;
  const NetStatus& net_;
  std::function<int()> port_;
};

}  // namespace orvo::api
