// A libcurl transport: a pool of reusable handles that keep their connections alive, with a DNS
// and TLS-session cache shared by all of them. It holds libcurl only while it is in use: once no
// exchange has run for a while, it lets go of its handles and of the library.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

#include "httplog/message.h"

namespace orvo::httplog {

struct CurlLibrary;

struct CurlOptions {
  // Idle handles (each with its open connections) kept for reuse.
  std::size_t maxIdle = 8;
  std::chrono::milliseconds connectTimeout{30000};
  // An idle connection older than this is closed instead of reused.
  std::chrono::seconds idleLife{90};
  // Cap for requests that name none.
  std::size_t defaultMaxBody = 32u << 20;
  // Without an exchange for this long the transport closes its connections and lets go of
  // libcurl, which is unloaded when no other transport holds it; the next exchange loads it
  // again. As long as the connections' idle life, so no connection worth reusing is lost.
  std::chrono::milliseconds releaseAfter{90000};
};

class CurlTransport : public RoundTripper {
 public:
  explicit CurlTransport(CurlOptions opts = {});
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  // One exchange; redirects are not followed (the Client does that, so each hop is logged).
  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) override;

 private:
  struct Handle;
  struct Shared;
  struct Loaded;
  // The library, share and idle handles for one exchange, loaded when the transport holds none:
  // a transport nobody uses costs nothing.
  base::Result<std::shared_ptr<Loaded>> enter();
  std::unique_ptr<Handle> acquire(Loaded& loaded);
  // Ends an exchange; a handle given back is kept for reuse.
  void leave(Loaded& loaded, std::unique_ptr<Handle> h);
  // The background task that lets go of the library once the transport has been idle.
  void releaseWhenIdle(std::stop_token st);

  CurlOptions opts_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::shared_ptr<Loaded> loaded_;
  std::size_t running_ = 0;
  std::chrono::steady_clock::time_point lastEnd_;
  std::jthread releaser_;
};

}  // namespace orvo::httplog
