// Typed, length-prefixed JSON frames: one type byte, a 24-bit big-endian payload length (its
// first byte always written as 0) and the payload, one JSON value of at most MaxPayload bytes.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvo::wire {

inline constexpr std::size_t MaxPayload = 65535;
inline constexpr std::size_t HeaderSize = 4;

inline constexpr base::Sentinel ErrPayloadTooLarge{"wire: payload exceeds MaxPayload"};
inline constexpr base::Sentinel ErrShortRead{"unexpected EOF"};

// Where frames are written: WriteAll writes every byte or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Result<void> WriteAll(std::string_view bytes) = 0;
};

// Where frames are read from: ReadSome reads at least one byte, or 0 at the end of the stream.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<std::size_t> ReadSome(std::span<char> into) = 0;
};

struct Frame {
  uint8_t type = 0;
  std::string payload;
};

// Encodes value as JSON and writes it as one frame of the type.
base::Result<void> WriteFrame(Writer& w, uint8_t type, const boost::json::value& value);
// Writes the header in one write and the payload in a second; nothing is written for a payload
// above MaxPayload.
base::Result<void> WriteRawFrame(Writer& w, uint8_t type, std::string_view payload);
// Reads one frame; a length above MaxPayload is refused before any payload byte is read, and
// an end of stream inside the frame is ErrShortRead.
base::Result<Frame> ReadFrame(Reader& r);

// Reads exactly into.size() bytes; ErrShortRead when the stream ends first.
base::Result<void> ReadFull(Reader& r, std::span<char> into);

}  // namespace orvo::wire
