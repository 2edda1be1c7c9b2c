/*
 * Turns IP addresses into dashed labels, picks out private IPv4 addresses and composes lists of
 * connections. Address text goes through one parser that reduces IPv4-mapped IPv6 to plain IPv4,
 * so the later steps see a single form. Local addresses come either from the advertised list or,
 * when that is empty, from the machine's network interfaces.
 */
#include "directzone/directzone.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "base/text.h"

namespace orvo::directzone {

namespace {

struct IP {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};  // v4: the first four
};

constexpr uint8_t MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Parses IPv4 or IPv6 text (without a zone), unwrapping IPv4-mapped IPv6.
std::optional<IP> parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not guarantee.
  std::string s(text);
  IP ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  if (std::equal(std::begin(MappedPrefix), std::end(MappedPrefix), ip.bytes.begin())) {
    std::copy(ip.bytes.begin() + 12, ip.bytes.end(), ip.bytes.begin());
    ip.v4 = true;
  }
  return ip;
}

bool isPrivateV4(const IP& ip) {
  const auto& b = ip.bytes;
  // The mask keeps the upper four bits of the second byte, so 172.16 to 172.31 match and 172.32
  // does not.
  return ip.v4 && (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168));
}

std::string text(const IP& ip) {
  char buf[INET6_ADDRSTRLEN];
  ::inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.bytes.data(), buf, sizeof buf);
  return buf;
}

}  // namespace

base::Result<std::string> EncodeIP(std::string_view ip) {
  // The zoned error is given only when the part before "%" is an address; other text with "%"
  // fails as not encodable.
  if (ip.find('%') != std::string_view::npos && parse(ip.substr(0, ip.find('%')))) return base::Fail(ErrZoned);
  auto parsed = parse(ip);
  if (!parsed) return base::Fail(ErrNotEncodable);
  std::string label = text(*parsed);
  std::replace(label.begin(), label.end(), parsed->v4 ? '.' : ':', '-');
  return label;
}

bool IsLanAddress(std::string_view ip) {
  auto parsed = parse(ip);
  return parsed && isPrivateV4(*parsed);
}

std::vector<std::string> LocalAddresses(const std::vector<std::string>& advertise, std::string_view iface) {
  std::vector<std::string> out;
  auto add = [&out](const IP& ip) {
    std::string t = text(ip);
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  };
  // A non-empty advertised list replaces the interface scan even if none of its entries qualifies;
  // its order is kept and no limit of eight applies.
  if (!advertise.empty()) {
    for (const std::string& a : advertise)
      if (auto ip = parse(base::TrimSpace(a)); ip && isPrivateV4(*ip)) add(*ip);
    return out;
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    // Interfaces without an address have a null ifa_addr, so that test must come before the family
    // is read.
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
    if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
    if (!iface.empty() && iface != ifa->ifa_name) continue;
    IP ip;
    ip.v4 = true;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
    std::memcpy(ip.bytes.data(), &sin->sin_addr, 4);
    if (isPrivateV4(ip)) add(ip);
  }
  ::freeifaddrs(list);
  // Sorting before the cut keeps the same eight addresses whatever order the system lists them in;
  // the order is textual, not numeric.
  std::sort(out.begin(), out.end());
  if (out.size() > 8) out.resize(8);
  return out;
}

std::vector<std::string> ComposeCustomConnections(std::string_view list) {
  constexpr std::size_t MaxCustomConnections = 8;
  std::vector<std::string> out;
  for (std::size_t start = 0; start <= list.size();) {
    // A missing comma gives npos, which is clamped to the end; start then passes the size and the
    // loop stops after the last piece.
    std::size_t comma = std::min(list.find(',', start), list.size());
    std::string trimmed(base::TrimSpace(list.substr(start, comma - start)));
    start = comma + 1;
    // Blank and repeated entries are dropped before the count, so they do not use up any of the
    // eight places.
    if (trimmed.empty() || std::find(out.begin(), out.end(), trimmed) != out.end()) continue;
    out.push_back(std::move(trimmed));
    if (out.size() == MaxCustomConnections) break;
  }
  return out;
}

}  // namespace orvo::directzone
