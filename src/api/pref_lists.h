// The comma lists that preferences hold: entries, and the networks of "lanNetworks".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/ip.h"
#include "base/error.h"

namespace orvo::api {

// The text split at every ",", each piece trimmed, empty pieces dropped, order kept.
std::vector<std::string> splitPrefList(std::string_view text);

// Each entry as a CIDR network (masked) or a single address (/32 or /128); the first entry that
// is neither fails the whole text with "%q is not an IP address or CIDR network".
base::Result<std::vector<IPPrefix>> parseLanNetworks(std::string_view text);

}  // namespace orvo::api
