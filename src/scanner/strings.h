// Small text helpers of the name parsers: Unicode-aware trimming and splitting, ASCII case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvo::scanner {

// s without leading and trailing Unicode white space (like Go's strings.TrimSpace).
std::string_view TrimSpace(std::string_view s);

// The words of s between runs of Unicode white space (like Go's strings.Fields).
std::vector<std::string_view> Fields(std::string_view s);

// s with every run of ASCII white space (space, tab, newline, carriage return, form feed)
// replaced by one space.
std::string CollapseSpace(std::string_view s);

// s with the ASCII letters A-Z lower-cased; other bytes unchanged.
std::string LowerASCII(std::string_view s);

// Joins the parts with sep between them.
std::string JoinWords(const std::vector<std::string_view>& parts, std::string_view sep);

}  // namespace orvo::scanner
