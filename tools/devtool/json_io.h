// Output helpers shared by the subcommands of orvo-devtool.
#pragma once

#include <boost/json/fwd.hpp>
#include <string_view>

namespace orvo::devtool {

// Writes v as one line of JSON on standard output; returns exit status 0.
int PrintJSON(const boost::json::value& v);
// Writes the message as one line on standard error; returns exit status 1.
int PrintError(std::string_view message);
// Writes "usage: orvo-devtool " and the usage line on standard error; returns exit status 2.
int PrintUsage(std::string_view usage);

}  // namespace orvo::devtool
