/*
 * Sends a request through the logging transport and, for a GET, judges the outcome: return it,
 * repeat at once, or repeat after a wait. The retry lines carry the call id of the first attempt.
 */
#include "provider/retry_transport.h"

#include <fmt/format.h>

#include <charconv>

#include "base/text.h"
#include "logmask/mask.h"

namespace orvo::provider {

using namespace std::chrono_literals;

std::chrono::seconds retryAfterOf(const httplog::Response& resp) {
  std::string v = resp.Header("Retry-After");
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  // A number too large for int64_t sets ec and so gives 2 s, not the 10 s cap; a plain 30 gives 10
  // s.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || secs < 1) return 2s;
  return std::min(std::chrono::seconds(secs), std::chrono::seconds(10s));
}

void RetryTransport::debugf(const std::string& line) const {
  if (log_) log_->Debug(line);
}

base::Result<httplog::Response> RetryTransport::RoundTrip(const base::Context& ctx, const httplog::Request& req) {
  std::string callID;
  auto first = base_.RoundTrip(ctx, req, callID);
  // Other methods may change something at the server, where a repeat could apply the change twice.
  if (req.method != "GET") return first;
  const std::string url = logmask::URLString(req.url);
  if (!first) {
    debugf(fmt::format("[HCl#{}] retrying {} {} once — network error: {}", callID, req.method, url,
                       first.error().Message()));
  } else if (first->status >= 500) {
    debugf(fmt::format("[HCl#{}] retrying {} {} once — status {}", callID, req.method, url, first->status));
  } else if (first->status == 429) {
    auto wait = retryAfterOf(*first);
    debugf(fmt::format("[HCl#{}] rate limited — waiting {} (Retry-After) before retrying {} {}", callID,
                       base::FormatDuration(wait), req.method, url));
    if (!ctx.Sleep(wait)) return base::Fail(ctx.Err());
  } else {
    return first;
  }
  return base_.RoundTrip(ctx, req);
}

}  // namespace orvo::provider
