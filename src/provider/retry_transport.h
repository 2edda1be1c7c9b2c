// The retry layer of the metadata API client: a GET that failed in transport or was answered
// 5xx is sent once more; one answered 429 is sent once more after its Retry-After wait.
#pragma once

#include <chrono>
#include <optional>

#include "base/log.h"
#include "httplog/transport.h"

namespace orvo::provider {

// The wait a 429 asks for: its Retry-After in whole seconds, 2 s when missing, malformed or
// below 1, at most 10 s.
std::chrono::seconds retryAfterOf(const httplog::Response& resp);

class RetryTransport : public httplog::RoundTripper {
 public:
  // Every attempt passes through the logging transport; log (optional) gets the retry lines.
  RetryTransport(httplog::Transport& base, std::optional<base::Logger> log) : base_(base), log_(std::move(log)) {}

  // A request is repeated at most once; the second outcome is returned whatever it is. A context
  // that ends during a Retry-After wait ends the call with its error.
  base::Result<httplog::Response> RoundTrip(const base::Context& ctx, const httplog::Request& req) override;

 private:
  void debugf(const std::string& line) const;

  httplog::Transport& base_;
  std::optional<base::Logger> log_;
};

}  // namespace orvo::provider
