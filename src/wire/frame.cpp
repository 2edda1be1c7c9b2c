/*
 * Writes and reads frames over the abstract Writer and Reader. WriteFrame encodes and hands on to
 * WriteRawFrame; ReadFrame calls ReadFull twice, for the header and then for the payload length it
 * announces.
 */
#include "wire/frame.h"

#include "base/json.h"

namespace orvo::wire {

base::Result<void> WriteFrame(Writer& w, uint8_t type, const boost::json::value& value) {
  // A JSON value always encodes, so there is no marshal failure to report.
  return WriteRawFrame(w, type, base::WriteJSON(value));
}

base::Result<void> WriteRawFrame(Writer& w, uint8_t type, std::string_view payload) {
  if (payload.size() > MaxPayload) return base::Fail(ErrPayloadTooLarge);
  // MaxPayload fits in two bytes, so the top length byte can be a constant 0. A payload of 300
  // bytes gives 0, 1, 44.
  const char header[HeaderSize] = {char(type), 0, char(payload.size() >> 8), char(payload.size() & 0xff)};
  if (auto r = w.WriteAll({header, HeaderSize}); !r) return r;
  if (payload.empty()) return {};
  return w.WriteAll(payload);
}

base::Result<void> ReadFull(Reader& r, std::span<char> into) {
  std::size_t got = 0;
  // One ReadSome may return fewer bytes than asked. An empty span succeeds without a read, so a
  // frame with no payload ends at its header.
  while (got < into.size()) {
    auto n = r.ReadSome(into.subspan(got));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(ErrShortRead);
    got += *n;
  }
  return {};
}

base::Result<Frame> ReadFrame(Reader& r) {
  // Unsigned bytes keep values above 127 from turning negative when widened below.
  unsigned char header[HeaderSize];
  if (auto got = ReadFull(r, {reinterpret_cast<char*>(header), HeaderSize}); !got) return base::Fail(got.error());
  // All three bytes count, so a non-zero first one means at least 65536 and is refused by the next
  // check.
  std::size_t length = (std::size_t(header[1]) << 16) | (std::size_t(header[2]) << 8) | header[3];
  if (length > MaxPayload) return base::Fail(ErrPayloadTooLarge);
  Frame f{header[0], std::string(length, '\0')};
  if (auto got = ReadFull(r, f.payload); !got) return base::Fail(got.error());
  return f;
}

}  // namespace orvo::wire
