#include "api/counting_writer.h"

#include <algorithm>
#include <vector>

#include "listener/hijack.h"

namespace orvo::api {

namespace {

constexpr std::size_t CopyChunk = 64 << 10;

// Copies up to limit bytes from src into w; the bytes written, with the first failure.
std::pair<int64_t, base::Result<void>> copyUpTo(listener::ResponseWriter& w, ByteSource& src, int64_t limit) {
  std::vector<char> buf(CopyChunk);
  int64_t done = 0;
  while (done < limit) {
    auto n = src.Read(buf.data(), std::size_t(std::min<int64_t>(limit - done, int64_t(buf.size()))));
    if (!n) return {done, std::unexpected(n.error())};
    if (*n == 0) break;
    if (auto r = w.Write(std::string_view(buf.data(), *n)); !r) return {done, r};
    done += int64_t(*n);
  }
  return {done, {}};
}

}  // namespace

base::Result<std::size_t> LimitedSource::Read(char* buf, std::size_t n) {
  if (remaining <= 0) return 0;
  auto got = inner.Read(buf, std::size_t(std::min<int64_t>(remaining, int64_t(n))));
  if (got) remaining -= int64_t(*got);
  return got;
}

base::Result<void> CountingWriter::Write(std::string_view data) {
  auto r = rw_.Write(data);
  // The server's writer takes all or nothing.
  mon_(key_, r ? int64_t(data.size()) : 0, lan_);
  return r;
}

base::Result<std::unique_ptr<listener::Hijacked>> CountingWriter::Hijack() {
  return base::Fail("api: a byte-counted response cannot take the connection over");
}

base::Result<void> CountingWriter::SendFile(int fd, int64_t offset, int64_t length, int64_t& sent) {
  while (length > 0) {
    int64_t slice = std::min(length, AccountingSlice), went = 0;
    auto r = rw_.SendFile(fd, offset, slice, went);
    mon_(key_, went, lan_);
    sent += went;
    if (!r) return r;
    offset += slice;
    length -= slice;
  }
  return {};
}

base::Result<int64_t> CountingWriter::ReadFrom(ByteSource& src) {
  auto* limited = dynamic_cast<LimitedSource*>(&src);
  int64_t total = 0;
  for (;;) {
    int64_t slice = AccountingSlice;
    ByteSource* from = &src;
    if (limited) {
      if (limited->remaining <= 0) return total;
      slice = std::min(limited->remaining, AccountingSlice);
      from = &limited->inner;
    }
    auto [n, err] = copyUpTo(rw_, *from, slice);
    if (limited) limited->remaining -= n;
    mon_(key_, n, lan_);
    total += n;
    if (!err) return std::unexpected(err.error());
    if (n < slice || n == 0) return total;
  }
}

base::Result<int64_t> sendBody(listener::ResponseWriter& w, ByteSource& src) {
  if (auto* cw = dynamic_cast<CountingWriter*>(&w)) return cw->ReadFrom(src);
  auto [n, err] = copyUpTo(w, src, INT64_MAX);
  if (!err) return std::unexpected(err.error());
  return n;
}

}  // namespace orvo::api

namespace orvo::api {

listener::Handler Server::CountBytesKeyed(listener::Handler h,
                                          std::function<std::string(const listener::Request&)> keyOf) {
  if (!mon_) return h;
  return [this, h = std::move(h), keyOf = std::move(keyOf)](listener::Request& r, listener::ResponseWriter& w) {
    CountingWriter counted(w, mon_, lan_.IsLan(r), keyOf ? keyOf(r) : "");
    h(r, counted);
  };
}

}  // namespace orvo::api
