// Names drawn from canonical ids and provider request URLs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvo::provider {

// The path id of a canonical id: "orvo://movie/tmdb-603" gives "movie:tmdb-603". Anything but
// "orvo://" + type + "/" + rest fails.
base::Result<std::string> pathIDOf(std::string_view guid);

// The agent label of a request URL for the call log: its first path segment, "" when that is
// "v1" (a base URL without a path of its own).
std::string providerAgent(std::string_view url);

}  // namespace orvo::provider
