// The files the server keeps in its data directory, known by device and inode, followed as the
// server writes them anew while openers on other threads ask.
#include "base/kept_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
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

// Every change the server makes to its kept folders is known at the very next ask, while other
// threads keep asking: folders made after the set was built (the data directory itself), a TLS
// key renamed into place, diagnostics snapshots removed and made anew, a new backup, a folder
// kept later; a file moved out of them is the server's no longer.
TEST(KeptFiles, KnowsEachChangeAtTheNextAsk) {
  Dir dir;
  const fs::path data = dir.file("data");
  KeptFiles kept(data.string());
  std::ofstream(dir.file("film.mkv")) << "film";
  EXPECT_FALSE(holds(kept, dir.file("film.mkv")));

  std::atomic<bool> done{false};
  std::vector<std::jthread> askers;
  for (int i = 0; i < 4; ++i) {
    askers.emplace_back([&] {
      while (!done) holds(kept, dir.file("film.mkv"));
    });
  }
  auto write = [](const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  };
  struct Step {
    std::string name;
    std::function<void()> change;
    fs::path held, notHeld;  // empty: none
  } steps[] = {
      {"data directory made",
       [&] { write(data / "identity" / "server.key", "key\n"); },
       data / "identity" / "server.key",
       {}},
      {"configuration written", [&] { write(data / "config.toml", "[server]\n"); }, data / "config.toml", {}},
      {"TLS key renamed into place",
       [&] {
         write(data / "identity" / "tls" / "key.pem.tmp", "pem\n");
         fs::rename(data / "identity" / "tls" / "key.pem.tmp", data / "identity" / "tls" / "key.pem");
       },
       data / "identity" / "tls" / "key.pem",
       {}},
      {"diagnostics snapshot",
       [&] { write(data / "cache" / "diag" / "a" / "orvo.db", "db"); },
       data / "cache" / "diag" / "a" / "orvo.db",
       {}},
      {"snapshots removed and made anew",
       [&] {
         fs::rename(data / "cache" / "diag" / "a" / "orvo.db", dir.file("old-snapshot"));
         fs::remove_all(data / "cache" / "diag");
         write(data / "cache" / "diag" / "b" / "stats.db", "db");
       },
       data / "cache" / "diag" / "b" / "stats.db", dir.file("old-snapshot")},
      {"backup", [&] { write(data / "backups" / "orvo-1.db", "db"); }, data / "backups" / "orvo-1.db", {}},
      {"folder kept later",
       [&] {
         write(dir.file("elsewhere") / "orvo-2.db", "db");
         kept.KeepFolder(dir.file("elsewhere").string());
       },
       dir.file("elsewhere") / "orvo-2.db",
       {}},
      {"configuration moved out", [&] { fs::rename(data / "config.toml", dir.file("config.toml")); },
       data / "identity" / "server.key", dir.file("config.toml")},
  };
  for (const Step& s : steps) {
    s.change();
    EXPECT_TRUE(holds(kept, s.held)) << s.name;
    if (!s.notHeld.empty()) {
      EXPECT_FALSE(holds(kept, s.notHeld)) << s.name;
    }
    EXPECT_FALSE(holds(kept, dir.file("film.mkv"))) << s.name;
  }
  done = true;
}

// The data directory reached through a link is resolved afresh as soon as the link is re-pointed.
TEST(KeptFiles, ResolvesTheDataDirectoryAfresh) {
  Dir dir;
  fs::create_directories(dir.file("one"));
  fs::create_directories(dir.file("two"));
  fs::create_directory_symlink(dir.file("one"), dir.file("data"));
  const KeptFiles kept(dir.file("data").string());
  EXPECT_EQ(kept.ResolvedDataDir(), fs::canonical(dir.file("one")).string());
  fs::create_directory_symlink(dir.file("two"), dir.file("data.tmp"));
  fs::rename(dir.file("data.tmp"), dir.file("data"));
  EXPECT_EQ(kept.ResolvedDataDir(), fs::canonical(dir.file("two")).string());
  EXPECT_EQ(KeptFiles("").ResolvedDataDir(), "");
}
