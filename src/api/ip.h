// IP addresses and networks for the LAN class: parsing (IPv4 in IPv6 form counts as IPv4),
// canonical text, containment and the address classes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::api {

struct IPAddr {
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
  bool v4 = false;

  std::string Text() const;
  bool Loopback() const;
  // 10/8, 172.16/12, 192.168/16, fc00::/7.
  bool Private() const;
  // 169.254/16, fe80::/10.
  bool LinkLocalUnicast() const;
  bool operator==(const IPAddr&) const = default;
};

struct IPPrefix {
  IPAddr addr;  // masked to bits
  int bits = 0;

  std::string Text() const;
  bool Contains(const IPAddr& a) const;
};

// An address; an IPv4-mapped IPv6 address becomes IPv4 and a zone ("%eth0") is dropped.
std::optional<IPAddr> ParseIP(std::string_view text);
// A CIDR network, masked to its prefix length: "192.168.1.7/24" is 192.168.1.0/24.
std::optional<IPPrefix> ParsePrefix(std::string_view text);
// The host of "host:port", "[v6]:port" or a bare host.
std::string_view HostOf(std::string_view addr);

}  // namespace orvo::api
