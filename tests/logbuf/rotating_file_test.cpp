/*
 * Checks that a log file never grows past MaxFileBytes by these writes: the full file moves to .1,
 * older ones move up as far as .5, and a new one starts with the banner. Sizes and first bytes are
 * read right after each Write, with no flush between.
 */
#include "logbuf/rotating_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "test_dir.h"

namespace orvo::logbuf {
namespace {

namespace fs = std::filesystem;

class LogbufRotation : public testing::Test {
 protected:
  void SetUp() override {
    dir = FreshTestDir("logbuf-rot");
    path = (dir / "orvo-server.log").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  // Fills the file to exactly the limit with a line that starts with marker.
  void fill(RotatingFile& f, const std::string& marker) {
    uint64_t size = fs::file_size(path);
    // Subtracts what the file already holds, the marker and the newline: with 40 bytes of banner
    // and "first", MaxFileBytes - 46 dots remain. The file must have room for marker and newline,
    // or the unsigned difference wraps around.
    std::string line = marker + std::string(MaxFileBytes - size - marker.size() - 1, '.') + "\n";
    f.Write(line);
  }
  std::string firstBytes(const std::string& p, std::size_t n) {
    std::ifstream in(p);
    std::string s(n, '\0');
    in.read(s.data(), std::streamsize(n));
    // A file shorter than n gives only the bytes it had, without padding.
    s.resize(std::size_t(in.gcount()));
    return s;
  }

  fs::path dir;
  std::string path;
};

TEST_F(LogbufRotation, ExactLimitStaysThenRotatesBehindBanner) {
  RotatingFile f(path, "server", [] { return std::vector<std::string>{"banner"}; });
  ASSERT_TRUE(f.Open());
  fill(f, "first");
  EXPECT_EQ(fs::file_size(path), MaxFileBytes);
  EXPECT_FALSE(fs::exists(path + ".1"));

  // The file is exactly full, so it is rotated before this line is written, and the line lands
  // whole in the new file.
  f.Write("x\n");
  ASSERT_TRUE(fs::exists(path + ".1"));
  EXPECT_FALSE(fs::exists(path + ".2"));
  EXPECT_EQ(fs::file_size(path + ".1"), MaxFileBytes);
  std::string fresh = firstBytes(path, 200);
  auto nl = fresh.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_TRUE(fresh.substr(0, nl).ends_with(" [server] INFO - banner")) << fresh;
  EXPECT_EQ(fresh.substr(nl + 1), "x\n");
}

TEST_F(LogbufRotation, KeepsFiveGenerations) {
  RotatingFile f(path, "server", {});
  ASSERT_TRUE(f.Open());
  // Without a banner each line of exactly the limit fills one file.
  for (int i = 0; i < 8; ++i) f.Write("gen" + std::to_string(i) + std::string(MaxFileBytes - 5, '.') + "\n");
  // gen7 is current, gen6 .1 ... gen2 .5; gen0 and gen1 are gone.
  EXPECT_EQ(firstBytes(path, 4), "gen7");
  for (int g = 1; g <= 5; ++g) EXPECT_EQ(firstBytes(path + "." + std::to_string(g), 4), "gen" + std::to_string(7 - g));
  EXPECT_FALSE(fs::exists(path + ".6"));
  // The current file and five older ones, nothing else.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 6);
}

TEST_F(LogbufRotation, OpenFailureDropsLinesQuietly) {
  RotatingFile f((dir / "missing" / "x.log").string(), "server", {});
  EXPECT_FALSE(f.Open());
  f.Write("dropped\n");
  fs::create_directories(dir / "missing");
  // The failed open is tried again on this write, now that the folder exists. The earlier line was
  // not held back for it.
  f.Write("kept\n");
  EXPECT_EQ(firstBytes((dir / "missing" / "x.log").string(), 100), "kept\n");
}

}  // namespace
}  // namespace orvo::logbuf
