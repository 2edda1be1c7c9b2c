// What the server's ffmpeg build offers: its acceleration methods, encoders, filters and
// bitstream filters, read once at start from its listing flags.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "toolrun/runner.h"

namespace orvo::transcode {

struct FfInventory {
  std::set<std::string, std::less<>> hwaccels;
  std::set<std::string, std::less<>> encoders;
  std::set<std::string, std::less<>> filters;
  std::set<std::string, std::less<>> bsfs;
  std::set<std::string, std::less<>> bsfOpts;  // "filter:option", e.g. "hevc_metadata:remove_dovi"
  bool operator==(const FfInventory&) const = default;
};

// Names of a plain listing ("-hwaccels", "-bsfs"): trimmed lines of [a-z0-9_]+ only.
std::set<std::string, std::less<>> listedNames(std::string_view out);
// Names of a flagged table ("-encoders", "-filters"): the second field of lines with more than
// one, when it is of [a-z0-9_]+.
std::set<std::string, std::less<>> tabledNames(std::string_view out);
// The third field of "ffmpeg version X ..." as the first line; empty otherwise.
std::string versionOf(std::string_view out);

// Runs ffmpeg's listings at once, each with 10 s of its own, and the option help of each
// metadata bitstream filter that the listing names; "-hwaccels", "-encoders" and "-filters" must
// succeed, the bitstream-filter listing and help runs may fail.
base::Result<FfInventory> inventory(const toolrun::ToolContext& ctx, const toolrun::Runner& tools,
                                    const std::string& ffmpeg);

}  // namespace orvo::transcode
