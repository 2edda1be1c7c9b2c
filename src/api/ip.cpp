/*
 * Parses addresses and CIDR networks into byte arrays and answers questions about them by
 * comparing leading bits. IPv4 sits in the first four bytes with the rest zero, and the v4 flag
 * keeps the two families apart. The class tests build a small network and pass it to Contains,
 * which relies on the network's address being masked already; ParsePrefix does that masking for
 * networks given as text.
 */
#include "api/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace orvo::api {

namespace {

constexpr std::array<uint8_t, 12> mappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The network takes the address's own family, so the family check in Contains passes and the bits
// alone decide. The bytes given must have no bits set beyond the prefix length.
bool inPrefix(const IPAddr& a, std::initializer_list<uint8_t> prefix, int bits) {
  IPPrefix p{IPAddr{}, bits};
  p.addr.v4 = a.v4;
  std::copy(prefix.begin(), prefix.end(), p.addr.bytes.begin());
  return p.Contains(a);
}

}  // namespace

std::string IPAddr::Text() const {
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf)) return "";
  return buf;
}

bool IPAddr::Loopback() const {
  if (v4) return bytes[0] == 127;
  std::array<uint8_t, 16> one{};
  one[15] = 1;
  return bytes == one;
}

bool IPAddr::Private() const {
  // For 172.16/12 the second byte is masked with 0xf0: 31 becomes 16 and is inside, 32 stays 32
  // and is outside.
  if (v4) return inPrefix(*this, {10}, 8) || inPrefix(*this, {172, 16}, 12) || inPrefix(*this, {192, 168}, 16);
  return inPrefix(*this, {0xfc}, 7);
}

bool IPAddr::LinkLocalUnicast() const {
  if (v4) return inPrefix(*this, {169, 254}, 16);
  return inPrefix(*this, {0xfe, 0x80}, 10);
}

std::string IPPrefix::Text() const { return addr.Text() + "/" + std::to_string(bits); }

bool IPPrefix::Contains(const IPAddr& a) const {
  if (a.v4 != addr.v4) return false;
  for (int i = 0; i < bits / 8; ++i)
    if (a.bytes[i] != addr.bytes[i]) return false;
  if (int rest = bits % 8) {
    // For a /12 four bits remain, so the mask is 0xf0. Only the tested address is masked, as the
    // network's byte already is.
    uint8_t mask = uint8_t(0xff << (8 - rest));
    if ((a.bytes[bits / 8] & mask) != addr.bytes[bits / 8]) return false;
  }
  return true;
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  if (auto zone = text.find('%'); zone != std::string_view::npos && text.find(':') != std::string_view::npos)
    text = text.substr(0, zone);
  std::string s(text);
  IPAddr a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  if (std::memcmp(a.bytes.data(), mappedPrefix.data(), mappedPrefix.size()) == 0) {
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
    a.v4 = true;
  }
  return a;
}

std::optional<IPPrefix> ParsePrefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string addrText(text.substr(0, slash));
  std::string_view bitsText = text.substr(slash + 1);
  IPPrefix p;
  if (inet_pton(AF_INET, addrText.c_str(), p.addr.bytes.data()) == 1) {
    p.addr.v4 = true;
  } else if (inet_pton(AF_INET6, addrText.c_str(), p.addr.bytes.data()) != 1) {
    return std::nullopt;
  }
  int maxBits = p.addr.v4 ? 32 : 128;
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), p.bits);
  // The whole text after the slash must be a number in range. "24x", "33" for IPv4 and "08" are
  // refused, while "0" is accepted.
  if (bitsText.empty() || ec != std::errc() || end != bitsText.data() + bitsText.size() || p.bits < 0 ||
      p.bits > maxBits || (bitsText.size() > 1 && bitsText[0] == '0'))
    return std::nullopt;
  for (int i = 0; i < maxBits / 8; ++i) {
    // For a /20 the bytes keep 8, 8, 4 and 0 bits; keeping 0 shifts the mask out entirely and
    // clears the byte.
    int keep = std::clamp(p.bits - i * 8, 0, 8);
    p.addr.bytes[i] &= uint8_t(0xff << (8 - keep));
  }
  return p;
}

// The result is a view into addr and lives no longer than the text behind it. A "[" without "]"
// returns the text unchanged.
std::string_view HostOf(std::string_view addr) {
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close != std::string_view::npos) return addr.substr(1, close - 1);
    return addr;
  }
  auto colon = addr.find(':');
  // A bare IPv6 address has more than one colon and no port.
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) return addr;
  return addr.substr(0, colon);
}

}  // namespace orvo::api
