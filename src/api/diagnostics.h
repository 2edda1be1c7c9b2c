// Pieces of the diagnostics downloads: the zip writer, the masking of URL lists and the bounded
// disk-usage lines of the server report.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/admin_hooks.h"
#include "base/context.h"
#include "base/error.h"

namespace orvo::api {

// One archive entry: copied from the file at path when path is not empty, else data with the
// current time.
struct ZipItem {
  std::string name;
  std::string path;
  std::string data;
};

// Writes the entries, Deflate-compressed and in order, as a zip archive at archivePath (a new
// file). Entries from files keep the file's modification time and mode. Fails with the first
// entry that cannot be added ("<name>: <cause>") or the error of finishing the archive.
base::Result<void> writeZip(const std::string& archivePath, const std::vector<ZipItem>& entries);

// The value split at line feeds, commas and blanks (empty fields dropped), every field holding
// "://" masked as a URL, joined with ", ".
std::string maskURLList(std::string_view text);

// One line per path, in order: "<path>: x.x GiB free of y.y GiB (z% used)" for the paths whose
// query finished before ctx ended (all queries run at once), else "<path>: n/a". A query that
// finishes later changes nothing.
std::vector<std::string> diskUsageLines(const base::Context& ctx, const std::vector<std::string>& paths,
                                        const DiskQuery& query);

// The log files of the archive, in archive order: per component (server, scanner, matcher,
// analysis, transcoder) the generations ".5" to ".1" and then the file itself, each when it is
// a regular file (links followed); then, only when some log file was taken, the stack dumps
// by name. Empty when no component log file exists.
std::vector<std::string> diagLogFiles(const std::string& logsDir);

// Uptime as hours, minutes and seconds rounded to the second: "7s", "3m7s", "26h3m7s", "1h0m0s".
std::string uptimeText(std::chrono::nanoseconds d);

}  // namespace orvo::api
