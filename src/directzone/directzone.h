// Direct host names of a claimed server: its LAN addresses and their encoding as one DNS label
// ("192-168-1-20" in "192-168-1-20.<server hash>.<direct zone>").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvo::directzone {

inline constexpr base::Sentinel ErrNotEncodable{"directzone: address not encodable"};
inline constexpr base::Sentinel ErrZoned{"directzone: zoned IPv6 addresses cannot be encoded"};

// The address as one DNS label: IPv4 (also in IPv4-mapped IPv6 form) with "." replaced by "-",
// IPv6 in its canonical text with ":" replaced by "-". Text that is no address is not encodable.
base::Result<std::string> EncodeIP(std::string_view ip);

// A private IPv4 address (10/8, 172.16/12, 192.168/16), also in its IPv4-mapped IPv6 form.
bool IsLanAddress(std::string_view ip);

// The server's LAN addresses. With advertise addresses configured: those that are private IPv4
// addresses (trimmed, unwrapped, in order, without repeats), nothing else. Otherwise the private
// IPv4 addresses of the interfaces that are up and not loopback (only iface when not empty),
// without repeats, sorted as text, at most 8.
std::vector<std::string> LocalAddresses(const std::vector<std::string>& advertise, std::string_view iface);

// The owner's custom connection URLs from their comma-separated preference: trimmed, without
// empty pieces or repeats, in order, at most 8.
std::vector<std::string> ComposeCustomConnections(std::string_view list);

}  // namespace orvo::directzone
