// Outgoing HTTP requests and their responses, and the transport interface that carries them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "logmask/mask.h"

namespace orvo::httplog {

using Headers = logmask::HeaderList;

// ASCII comparison without regard to case (header names).
bool EqualFold(std::string_view a, std::string_view b);
// The first value of a header, compared without regard to case; "" when absent.
std::string HeaderOf(const Headers& headers, std::string_view name);
// Removes every value of a header (any case).
void DelHeader(Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Time limit of the whole call, redirects included; 0: the client's default.
  std::chrono::milliseconds timeout{0};
  // Cap on the response body; 0: the client's default. A longer body fails the call, unless
  // cutBody is set: then it is cut at the cap and the call succeeds.
  std::size_t maxBody = 0;
  bool cutBody = false;
  // Set by the logging transport on the request it passes on (see IDFrom).
  std::string callID;
};

struct Response {
  int status = 0;
  std::string proto;  // "HTTP/1.1", "HTTP/2.0"
  Headers headers;
  std::string body;
  // The declared Content-Length; -1 when none was declared.
  int64_t contentLength = -1;
  // The URL that answered (after redirects).
  std::string url;
  // When the response head arrived; the logged time covers the call up to here.
  std::optional<std::chrono::steady_clock::time_point> headAt;
  // Set when the head arrived but reading the body failed (cap exceeded, cut off, cancelled).
  std::optional<base::Error> bodyError;

  std::string Header(std::string_view name) const { return HeaderOf(headers, name); }
};

// The body was longer than the request's cap.
inline constexpr base::Sentinel ErrBodyTooLarge{"httplog: response body too large"};

// One HTTP exchange without redirects: the interface of every transport layer.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Performs one request; an error when no response head arrived. The context's cancellation
  // and deadline end the call.
  virtual base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) = 0;
};

}  // namespace orvo::httplog
