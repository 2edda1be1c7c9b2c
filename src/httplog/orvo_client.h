// The Orvo-Client header that the program's calls to the maker's services carry.
#pragma once

#include <string>
#include <string_view>

namespace orvo::httplog {

inline constexpr std::string_view OrvoClientHeader = "Orvo-Client";

// "orvo-server/" + version + " (" + platform + ")", the platform as "linux/x86_64".
std::string OrvoClientValue(std::string_view version);

}  // namespace orvo::httplog
