// Which libraries a principal may read: every catalogue read takes it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace orvo::store {

// A principal's allowed libraries: nullopt = every library, otherwise exactly these.
using AllowedLibs = std::optional<std::vector<int64_t>>;

}  // namespace orvo::store
