// Byte accounting of media routes: a response writer that reports the body bytes it passes on
// to the system monitor, file bodies in slices of at most 4 MiB while they stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "api/server.h"
#include "base/error.h"
#include "listener/http.h"

namespace orvo::api {

// Body bytes for the bulk path (a file, or a range of one).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Bytes read into buf; 0 at the end.
  virtual base::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// At most remaining bytes of inner.
class LimitedSource : public ByteSource {
 public:
  LimitedSource(ByteSource& inner, int64_t remaining) : inner(inner), remaining(remaining) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override;

  ByteSource& inner;
  int64_t remaining;
};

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
  // Passes the file on in slices of at most AccountingSlice bytes, reporting each slice once it
  // went out (a slice cut short by a failure with the bytes that did).
  base::Result<void> SendFile(int fd, int64_t offset, int64_t length, int64_t& sent) override;

  // Copies the source in slices of at most AccountingSlice bytes (the remaining length of a
  // LimitedSource), reporting each slice once it went out; the bytes copied.
  base::Result<int64_t> ReadFrom(ByteSource& src);

 private:
  listener::ResponseWriter& rw_;
  const AccountBytes& mon_;
  bool lan_;
  std::string key_;
};

// Sends the whole source as the body: through the slices of a CountingWriter, else plainly.
base::Result<int64_t> sendBody(listener::ResponseWriter& w, ByteSource& src);

}  // namespace orvo::api
