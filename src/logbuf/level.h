// Log levels and their words, the component list and the component file names.
#pragma once

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace orvo::logbuf {

// The log components, each with its own file; "server" takes everything unnamed.
inline constexpr std::array<std::string_view, 5> Components = {"server", "scanner", "matcher", "analysis",
                                                               "transcoder"};

// "verbose" below -4, "debug" -4..-1, "info" 0..3, "warn" 4..7, "error" from 8.
std::string_view LevelName(int level);
// The same words in upper case.
std::string_view LevelUpper(int level);

// Attribute rewriter for the standard-error text handler: a numeric "level" outside any group
// becomes its upper-case word (so VERBOSE prints as VERBOSE); everything else passes unchanged.
base::Attr ReplaceLevel(const std::vector<std::string>& groups, base::Attr attr);

// Logs msg at VERBOSE (-8) through the logger.
void Verbose(const base::Logger& logger, std::string_view msg, std::initializer_list<base::Attr> attrs = {});

// "orvo-<component>.log".
std::string FileName(std::string_view component);

}  // namespace orvo::logbuf
