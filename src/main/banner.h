// The five-line start-up banner at the head of every component log file.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "hostinfo/hostinfo.h"
#include "main/build_stamp.h"

namespace orvo::cmd {

// Version and stamp, platform, CPU and memory, runtime and process, paths.
std::vector<std::string> BannerLines(const BuildStamp& stamp, const hostinfo::Facts& facts, const std::string& dataDir,
                                     const std::string& logsDir);

// The banner of this program on this host for the configuration's data directory.
std::vector<std::string> buildBanner(const config::Config& cfg);

}  // namespace orvo::cmd
