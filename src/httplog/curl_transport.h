// The program's one libcurl transport: a pool of reusable handles that keep their
// connections alive, with a DNS and TLS-session cache shared by all of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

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
  // libcurl and the share are taken on the first exchange: a transport nobody uses costs nothing.
  base::Result<Shared*> shared();
  std::unique_ptr<Handle> acquire(const CurlLibrary& curl);
  void release(std::unique_ptr<Handle> h);

  CurlOptions opts_;
  std::once_flag sharedOnce_;
  std::unique_ptr<Shared> shared_;
  std::optional<base::Error> sharedError_;
  std::mutex poolMu_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

}  // namespace orvo::httplog
