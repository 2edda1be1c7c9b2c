/*
 * Refresh replaces the cached assignment as a whole under the mutex and Endpoint copies it under
 * the same mutex, so a reader cannot see an endpoint paired with another assignment's token.
 */
#include "cloud/relay_provider.h"

namespace orvo::cloud {

RelayProvider::Assignment RelayProvider::Endpoint() const {
  std::lock_guard lock(mu_);
  return cached_;
}

base::Result<RelayProvider::Assignment> RelayProvider::Refresh(const base::Context& ctx) {
  auto relay = client_.RequestRelay(ctx);
  if (!relay) return base::Fail(relay.error());
  std::lock_guard lock(mu_);
  cached_ = {relay->RelayEndpoint, relay->RelayToken, true, relay->ExpiresAt};
  return cached_;
}

}  // namespace orvo::cloud
