/*
 * Turns the build stamp, the host's facts and the configured paths into the five lines of the
 * start-up banner. A fact that is missing shortens its line or is replaced by a placeholder, so
 * the number of lines stays the same.
 */
#include "main/banner.h"

#include <fmt/format.h>

#include "base/text.h"

namespace orvo::cmd {

std::vector<std::string> BannerLines(const BuildStamp& stamp, const hostinfo::Facts& facts, const std::string& dataDir,
                                     const std::string& logsDir) {
  std::string stampText = "unstamped";
  // The build date is shown only along with a commit; without one the text stays "unstamped".
  if (!stamp.commit.empty()) {
    stampText = std::string(stamp.commit);
    if (!stamp.buildDate.empty()) stampText += ", built " + std::string(stamp.buildDate);
  }

  // Grows from left to right by what is known, for example "linux/amd64, Debian (kernel 6.1),
  // Docker container".
  std::string platform = facts.os + "/" + facts.arch;
  if (!facts.platform.empty()) platform += ", " + facts.platform;
  if (!facts.kernel.empty()) platform += " (kernel " + facts.kernel + ")";
  if (facts.container) platform += ", Docker container";

  std::string cpu =
      fmt::format("CPU: {}, {} logical cores", facts.cpuModel.empty() ? "unknown CPU" : facts.cpuModel, facts.cpuCores);
  // A total of 0 counts as unknown and is left out; 8589934592 bytes divided by 2^30 print as "8.0
  // GiB memory".
  if (facts.memTotalBytes > 0)
    cpu += fmt::format(", {:.1f} GiB memory", double(facts.memTotalBytes) / double(1ull << 30));

  std::string paths = fmt::format("Paths: data={}, logs={}", dataDir, logsDir);
  if (!facts.executable.empty()) paths += ", binary=" + facts.executable;

  return {
      fmt::format("orvo-server {} ({}) starting \xE2\x80\x94 log times are UTC", stamp.version, stampText),
      "Platform: " + std::string(base::TrimSpace(platform)),
      cpu,
      fmt::format("Runtime: {}, {} threads, pid {}", facts.runtimeVersion, facts.cpuCores, facts.pid),
      paths,
  };
}

std::vector<std::string> buildBanner(const config::Config& cfg) {
  return BannerLines(Stamp(), hostinfo::Get(), cfg.dataDir, cfg.LogsDir());
}

}  // namespace orvo::cmd
