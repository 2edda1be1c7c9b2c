// A request that never reaches a socket, for the pure decisions the frame makes from a request:
// its peer, relay mark and query are inputs.
#pragma once

#include <string>

#include "listener/http.h"

namespace orvo::api::testing {

class StubRequest : public listener::Request {
 public:
  StubRequest(std::string peer, bool relayed = false, std::string query = "") {
    remoteAddr = std::move(peer);
    tunnel = relayed;
    this->query = std::move(query);
    method = "GET";
    path = "/";
    target = this->query.empty() ? "/" : "/?" + this->query;
  }
  base::Result<std::size_t> Read(char*, std::size_t) override { return 0; }
  bool ClientGone() const override { return false; }
};

}  // namespace orvo::api::testing
