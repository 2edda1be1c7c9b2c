// The files the server keeps in its data directory, known by device and inode, followed as the
// server writes them anew while openers on other threads ask.
#include "base/kept_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

using namespace orvo::base;
namespace fs = std::filesystem;

namespace {

struct stat statOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st;
}

bool holds(const KeptFiles& kept, const fs::path& p) {
  struct stat st = statOf(p);
  return kept.Holds(uint64_t(st.st_dev), uint64_t(st.st_ino));
}

// A folder of the test's own, removed with it.
struct Dir {
  fs::path root;
  Dir() {
    std::string tmpl = (fs::path(::testing::TempDir()) / "kept-files-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path file(const std::string& name) const { return root / name; }
};

}  // namespace

// Every rewrite of the configuration (a new file renamed over the old) is known at once, also
// while other threads keep asking; the file it replaced is the server's no longer, and a file
// outside the kept folders never is.
TEST(KeptFiles, FollowsRewritesWhileOthersAsk) {
  Dir dir;
  const fs::path data = dir.file("data");
  fs::create_directories(data / "identity");
  std::ofstream(data / "identity" / "server.key") << "key\n";
  std::ofstream(data / "config.toml") << "[server]\n";
  std::ofstream(dir.file("film.mkv")) << "film";
  const KeptFiles kept(data.string());
  EXPECT_TRUE(holds(kept, data / "identity" / "server.key"));
  EXPECT_FALSE(holds(kept, dir.file("film.mkv")));

  std::atomic<bool> done{false};
  std::vector<std::jthread> askers;
  for (int i = 0; i < 4; ++i) {
    askers.emplace_back([&] {
      while (!done) holds(kept, data / "identity" / "server.key");
    });
  }
  for (int round = 0; round < 50; ++round) {
    fs::create_hard_link(data / "config.toml", dir.file("old-config"));
    std::ofstream(data / "config.toml.tmp") << "[server]\nname = \"" << round << "\"\n";
    fs::rename(data / "config.toml.tmp", data / "config.toml");
    ASSERT_TRUE(holds(kept, data / "config.toml")) << round;
    EXPECT_FALSE(holds(kept, dir.file("old-config"))) << round;
    fs::remove(dir.file("old-config"));
  }
  done = true;
  askers.clear();
  EXPECT_TRUE(holds(kept, data / "identity" / "server.key"));
  EXPECT_FALSE(KeptFiles("").Holds(uint64_t(statOf(data / "config.toml").st_dev),
                                   uint64_t(statOf(data / "config.toml").st_ino)));
}
