// The provider name of a metadata chain entry, which the matcher, the catalogue's rating pick
// and the library replies all key by.
#pragma once

#include <string>
#include <string_view>

namespace orvo::base {

// The provider of a chain entry: white space and trailing "/" trimmed, the last path segment
// in lower case; "" when that segment is empty or holds ":" or ".".
std::string ProviderID(std::string_view base);

}  // namespace orvo::base
