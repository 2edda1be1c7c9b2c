/*
 * Checks the startup lines word for word by passing hand-made facts, build stamps and paths to
 * BannerLines, once with full facts and once with most left at their defaults, so the result does
 * not depend on the machine running the tests.
 */
#include "main/banner.h"

#include <gtest/gtest.h>

namespace orvo::cmd {
namespace {

hostinfo::Facts fullFacts() {
  hostinfo::Facts f;
  f.os = "linux";
  f.arch = "amd64";
  f.platform = "Debian GNU/Linux 12";
  f.kernel = "6.1.0";
  f.container = true;
  f.cpuModel = "Test CPU";
  f.cpuCores = 8;
  // Given in bytes but printed in GiB: 16318412 / 1048576 is about 15.56, rounded to 15.6. The ull
  // matters because the product does not fit a 32-bit int.
  f.memTotalBytes = 16318412ull * 1024;
  f.runtimeVersion = "g++ 12.2.0";
  f.pid = 42;
  f.executable = "/usr/bin/orvo-server";
  return f;
}

TEST(HostinfoBanner, AllFactsKnown) {
  auto lines = BannerLines({"0.1.0", "abc1234", "2026-03-07T09:05:03Z"}, fullFacts(), "/data", "/data/logs");
  std::vector<std::string> want = {
      "orvo-server 0.1.0 (abc1234, built 2026-03-07T09:05:03Z) starting \xE2\x80\x94 log times are UTC",
      "Platform: linux/amd64, Debian GNU/Linux 12 (kernel 6.1.0), Docker container",
      "CPU: Test CPU, 8 logical cores, 15.6 GiB memory",
      "Runtime: g++ 12.2.0, 8 threads, pid 42",
      "Paths: data=/data, logs=/data/logs, binary=/usr/bin/orvo-server",
  };
  EXPECT_EQ(lines, want);
}

TEST(HostinfoBanner, UnknownFactsAndStamps) {
  hostinfo::Facts f;
  f.os = "linux";
  f.arch = "arm64";
  f.cpuCores = 2;
  f.runtimeVersion = "g++ 12.2.0";
  f.pid = 7;
  auto lines = BannerLines({"0.1.0", "", ""}, f, "/d", "/d/logs");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "orvo-server 0.1.0 (unstamped) starting \xE2\x80\x94 log times are UTC");
  // Platform, kernel and container are unset, so their parts vanish along with their separators.
  EXPECT_EQ(lines[1], "Platform: linux/arm64");
  EXPECT_EQ(lines[2], "CPU: unknown CPU, 2 logical cores");
  EXPECT_EQ(lines[4], "Paths: data=/d, logs=/d/logs");
  EXPECT_EQ(BannerLines({"0.1.0", "abc", ""}, f, "/d", "/d/logs")[0],
            "orvo-server 0.1.0 (abc) starting \xE2\x80\x94 log times are UTC");
}

}  // namespace
}  // namespace orvo::cmd
