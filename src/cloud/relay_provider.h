// The relay tunnel's source of relay assignments: the last one the cloud gave, and a refresh.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cloud/client.h"

namespace orvo::cloud {

class RelayProvider {
 public:
  explicit RelayProvider(Client& client) : client_(client) {}

  struct Assignment {
    std::string endpoint;
    std::string token;
    bool ok = false;                                    // true once a refresh succeeded
    std::chrono::system_clock::time_point expiresAt{};  // zero when the cloud's text did not parse
  };
  // The cached assignment.
  Assignment Endpoint() const;
  // Asks the cloud for an assignment (outside the lock); a failure leaves the cache as it was.
  base::Result<Assignment> Refresh(const base::Context& ctx);

 private:
  Client& client_;
  mutable std::mutex mu_;
  Assignment cached_;
};

}  // namespace orvo::cloud
