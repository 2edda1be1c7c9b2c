// DNS messages as multicast DNS uses them (RFC 1035, 6762, 6763): a pure encoder and decoder.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvo::discovery {

namespace rrtype {
inline constexpr uint16_t A = 1;
inline constexpr uint16_t PTR = 12;
inline constexpr uint16_t TXT = 16;
inline constexpr uint16_t AAAA = 28;
inline constexpr uint16_t SRV = 33;
inline constexpr uint16_t NSEC = 47;
inline constexpr uint16_t ANY = 255;
}  // namespace rrtype

inline constexpr uint16_t kClassIN = 1;
inline constexpr uint16_t kFlagResponse = 0x8000;       // QR
inline constexpr uint16_t kFlagAuthoritative = 0x0400;  // AA

// A domain name as its labels; a label may hold any byte, dots included ("My.Server").
using Name = std::vector<std::string>;

// Labels compared without regard to ASCII case, as DNS does.
bool SameName(const Name& a, const Name& b);
// "label.label" with "." and "\" inside labels escaped, for logs and tests.
std::string NameText(const Name& n);

struct Question {
  Name name;
  uint16_t type = 0;
  uint16_t klass = kClassIN;
  bool unicastResponse = false;  // the QU bit (top bit of the class)
};

struct SRVData {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  Name target;
};

struct Record {
  Name name;
  uint16_t type = 0;
  uint16_t klass = kClassIN;
  bool cacheFlush = false;  // top bit of the class in responses: the record set is unique
  uint32_t ttl = 0;
  // The data, by type: PTR uses target; SRV srv; TXT txt; A a; any other type raw bytes.
  Name target;
  SRVData srv;
  std::vector<std::string> txt;
  std::array<uint8_t, 4> a{};
  std::string raw;

  // Same name, type, class and data (TTL and cache-flush aside).
  bool SameData(const Record& o) const;
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool IsResponse() const { return (flags & kFlagResponse) != 0; }
  // Standard query or response (opcode 0); mDNS ignores the others.
  uint16_t Opcode() const { return (flags >> 11) & 0xF; }
};

// The wire form, with names compressed against earlier ones.
std::string Encode(const Message& m);
// Parses a wire message; compression pointers are followed (forward-only loops refused).
base::Result<Message> Decode(std::string_view wire);

}  // namespace orvo::discovery
