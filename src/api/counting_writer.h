// Byte accounting of media routes: a response writer that reports the body bytes it passes on
// to the system monitor, long bodies in slices of at most 4 MiB while they stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "api/server.h"
#include "base/error.h"
#include "listener/http.h"

namespace orvo::api {

// The slice after which the monitor hears of a long transfer.
inline constexpr int64_t AccountingSlice = 4 << 20;

class CountingWriter final : public listener::ResponseWriter {
 public:
  CountingWriter(listener::ResponseWriter& rw, const AccountBytes& mon, bool lan, std::string key)
      : rw_(rw), mon_(mon), lan_(lan), key_(std::move(key)) {}

  // Counts the bytes from here on under key: a route's access check names the key once it has
  // verified the request's token.
  void SetKey(std::string key) { key_ = std::move(key); }

  listener::Headers& Header() override { return rw_.Header(); }
  void WriteHeader(int status) override { rw_.WriteHeader(status); }
  // Passes the bytes on and reports them, also when the write failed.
  base::Result<void> Write(std::string_view data) override;
  base::Result<void> Flush() override { return rw_.Flush(); }
  int Status() const override { return rw_.Status(); }
  std::size_t Written() const override { return rw_.Written(); }
  // Media routes never switch protocols.
  base::Result<std::unique_ptr<listener::Hijacked>> Hijack() override;
  // Passes the body on, reporting each slice of at most AccountingSlice bytes once the server
  // asks for what follows it, and the last one when the body ends (cut short too).
  base::Result<void> SendBody(std::unique_ptr<listener::BodySource> body) override;
  void AtEnd(std::function<void(std::size_t)> f) override { rw_.AtEnd(std::move(f)); }

 private:
  listener::ResponseWriter& rw_;
  const AccountBytes& mon_;
  bool lan_;
  std::string key_;
};

}  // namespace orvo::api
