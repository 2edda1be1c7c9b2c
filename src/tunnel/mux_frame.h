// The 12-byte frame header of the yamux stream multiplexer: version, type, flags, stream id and
// length, all big-endian.
#pragma once

#include <array>
#include <cstdint>

namespace orvo::tunnel::mux {

inline constexpr uint8_t ProtocolVersion = 0;
inline constexpr std::size_t HeaderSize = 12;

enum class Type : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

namespace flag {
inline constexpr uint16_t SYN = 1;
inline constexpr uint16_t ACK = 2;
inline constexpr uint16_t FIN = 4;
inline constexpr uint16_t RST = 8;
}  // namespace flag

// The codes of a GoAway frame.
enum class GoAwayCode : uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

// Every stream starts with this window in both directions.
inline constexpr uint32_t InitialWindow = 256 * 1024;

struct Header {
  uint8_t version = ProtocolVersion;
  Type type = Type::Data;
  uint16_t flags = 0;
  uint32_t streamID = 0;
  uint32_t length = 0;  // payload bytes (Data), window delta, ping value or GoAway code

  std::array<char, HeaderSize> Encode() const {
    std::array<char, HeaderSize> b{};
    b[0] = char(version);
    b[1] = char(type);
    b[2] = char(flags >> 8);
    b[3] = char(flags);
    for (int i = 0; i < 4; ++i) b[4 + i] = char(streamID >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) b[8 + i] = char(length >> (24 - 8 * i));
    return b;
  }
  static Header Decode(const char* p) {
    auto u = [p](int i) { return uint32_t(uint8_t(p[i])); };
    Header h;
    h.version = uint8_t(p[0]);
    h.type = Type(uint8_t(p[1]));
    h.flags = uint16_t(u(2) << 8 | u(3));
    h.streamID = u(4) << 24 | u(5) << 16 | u(6) << 8 | u(7);
    h.length = u(8) << 24 | u(9) << 16 | u(10) << 8 | u(11);
    return h;
  }
};

}  // namespace orvo::tunnel::mux
