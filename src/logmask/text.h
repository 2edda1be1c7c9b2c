// Small ASCII text helpers of the masking functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvo::logmask {

// ASCII lower case.
std::string Lower(std::string_view s);
// The pieces of s between each sep (one more piece than separators).
std::vector<std::string_view> Split(std::string_view s, char sep);

}  // namespace orvo::logmask
