// What the server's ffmpeg build offers: its acceleration methods, encoders, filters and
// bitstream filters, read once at start from its listing flags.
#pragma once

#include <chrono>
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

// How long ffmpeg's listings may take: each run, and the whole reading with the version run.
struct InventoryLimits {
  std::chrono::milliseconds listing{10000};
  std::chrono::milliseconds whole{30000};
};
// At start-up; and for the check beside the running server, which nothing waits for, so that a
// host too busy at start still gets its features.
inline constexpr InventoryLimits StartLimits{};
inline constexpr InventoryLimits CheckLimits{std::chrono::seconds(60), std::chrono::seconds(120)};

// Names of a plain listing ("-hwaccels", "-bsfs"): trimmed lines of [a-z0-9_]+ only.
std::set<std::string, std::less<>> listedNames(std::string_view out);
// Names of a flagged table ("-encoders", "-filters"): the second field of lines with more than
// one, when it is of [a-z0-9_]+.
std::set<std::string, std::less<>> tabledNames(std::string_view out);
// The third field of "ffmpeg version X ..." as the first line; empty otherwise.
std::string versionOf(std::string_view out);

// Runs ffmpeg's listings at once, each with listing time of its own, and the option help of each
// metadata bitstream filter that the listing names; "-hwaccels", "-encoders" and "-filters" must
// succeed, the bitstream-filter listing and help runs may fail. A run that ran out of time fails
// the inventory with base::ErrDeadlineExceeded.
base::Result<FfInventory> inventory(const toolrun::ToolContext& ctx, const toolrun::Runner& tools,
                                    const std::string& ffmpeg, std::chrono::milliseconds listing = StartLimits.listing);

}  // namespace orvo::transcode
