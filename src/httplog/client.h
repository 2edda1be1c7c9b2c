// An outgoing HTTP client over a transport: follows redirects (each hop one round trip),
// applies the time limit and the body cap, and turns a failed body into an error.
#pragma once

#include <chrono>
#include <cstddef>

#include "httplog/message.h"

namespace orvo::httplog {

struct ClientOptions {
  // Time limit of each call when the request names none; 0: only the context's deadline.
  std::chrono::milliseconds timeout{0};
  // Body cap when the request names none; 0: the transport's default.
  std::size_t maxBody = 0;
  // Redirects followed per call; a further one fails the call. Negative: none are followed
  // and the redirect response itself is returned.
  int maxRedirects = 10;
};

class Client {
 public:
  explicit Client(RoundTripper& transport, ClientOptions opts = {}) : transport_(transport), opts_(opts) {}

  // Sends req and follows redirects: 301, 302 and 303 turn into a GET without body (HEAD
  // stays HEAD), 307 and 308 repeat the method and body; credentials and cookies are not sent
  // on to another host; only http and https are followed. Errors read like
  // `Get "https://host/path?token=xxxx": <reason>`, with the URL masked, and keep the
  // sentinel of the reason (ErrBodyTooLarge, base::ErrDeadlineExceeded, base::ErrCanceled).
  base::Result<Response> Do(const base::Context& ctx, Request req) const;

 private:
  RoundTripper& transport_;
  ClientOptions opts_;
};

}  // namespace orvo::httplog
