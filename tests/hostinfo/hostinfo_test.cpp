/*
 * Runs host detection against a throwaway directory tree and a fake environment, so most expected
 * values come from files the test wrote. The fixture makes an empty root, put() fills it, and
 * detect() or Gather() reads it through the root path and the lookup from env(). Only the last
 * test asks about the real machine.
 */
#include "hostinfo/hostinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace orvo::hostinfo {
namespace {

namespace fs = std::filesystem;

// A prepared host root that tests fill with the files they need.
class HostinfoRoot : public testing::Test {
 protected:
  void SetUp() override {
    // Test name plus process id keeps parallel runs apart; the remove_all below clears what an
    // earlier process with the same id may have left.
    root = fs::path(testing::TempDir()) /
           ("hostinfo-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }

  void put(const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    // Replaces any earlier content, and the temporary stream closes at the end of the statement,
    // so the text is on disk before detection reads it.
    std::ofstream(root / rel) << text;
  }
  EnvLookup env(std::map<std::string, std::string> vars = {}) {
    // Captures the map by value because the lookup outlives the parameter. A missing name gives
    // nullopt, while a name set to "" gives an empty string.
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
  bool detect(std::map<std::string, std::string> vars = {}) { return Detect(root.string(), env(std::move(vars))); }

  fs::path root;
};

TEST_F(HostinfoRoot, ContainerRules) {
  EXPECT_FALSE(detect());
  EXPECT_FALSE(detect({{"container", ""}, {"ORVO_CONTAINER", ""}}));
  EXPECT_TRUE(detect({{"container", "podman"}}));
  EXPECT_TRUE(detect({{"ORVO_CONTAINER", "0"}}));

  put("proc/1/cgroup", "0::/init.scope\n1:name=systemd:/user.slice\n");
  EXPECT_FALSE(detect());
  put("proc/1/cgroup", "0::/kubepods/besteffort/pod1234/abc\n");
  EXPECT_TRUE(detect());
  // Each marker is removed before the next is tried, otherwise the earlier one would already make
  // detect() true.
  fs::remove(root / "proc/1/cgroup");

  put("run/.containerenv", "");
  EXPECT_TRUE(detect());
  fs::remove(root / "run/.containerenv");
  fs::create_directories(root / ".dockerenv");  // a folder counts too
  EXPECT_TRUE(detect());
}

TEST_F(HostinfoRoot, GathersFromPreparedRoot) {
  put("etc/os-release",
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  put("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  put("proc/cpuinfo",
      "processor\t: 0\nmodel name\t: Intel(R)  Xeon(R)   CPU @ 2.20GHz \nflags\t: fpu\n\n"
      "processor\t: 1\nmodel name\t: Other CPU\n");
  put("proc/meminfo", "MemTotal:       16318412 kB\nMemFree:         1000 kB\n");
  Facts f = Gather(root.string(), env());
  EXPECT_EQ(f.os, "linux");
  EXPECT_FALSE(f.arch.empty());
  // Built from NAME and VERSION_ID; using PRETTY_NAME would have added "(bookworm)".
  EXPECT_EQ(f.platform, "Debian GNU/Linux 12");
  EXPECT_EQ(f.kernel, "6.1.0-18-amd64");
  // The first processor's model wins, with runs of spaces collapsed and the trailing one trimmed.
  EXPECT_EQ(f.cpuModel, "Intel(R) Xeon(R) CPU @ 2.20GHz");
  EXPECT_EQ(f.memTotalBytes, 16318412ull * 1024);
  EXPECT_FALSE(f.container);
  EXPECT_GE(f.cpuCores, 1);
  EXPECT_EQ(f.pid, int(::getpid()));
  EXPECT_TRUE(fs::path(f.executable).is_absolute());
  // Tied to the name of the test binary, so renaming that target breaks this line.
  EXPECT_TRUE(f.executable.ends_with("test_hostinfo")) << f.executable;
  EXPECT_FALSE(f.runtimeVersion.empty());
}

TEST_F(HostinfoRoot, PlatformWithoutVersionAndMissingSources) {
  // With no etc/os-release in the root, this second location is read. The empty VERSION_ID must
  // leave no trailing space after the name.
  put("usr/lib/os-release", "NAME='Alpine Linux'\nVERSION_ID=\n");
  Facts f = Gather(root.string(), env({{"ORVO_CONTAINER", "1"}}));
  EXPECT_EQ(f.platform, "Alpine Linux");
  EXPECT_TRUE(f.container);
  EXPECT_EQ(f.kernel, "");
  EXPECT_EQ(f.cpuModel, "");
  EXPECT_EQ(f.memTotalBytes, 0u);
}

TEST(Hostinfo, GetIsStable) {
  Facts a = Get();
  Facts b = Get();
  EXPECT_EQ(a.pid, b.pid);
  EXPECT_EQ(a.platform, b.platform);
  EXPECT_EQ(a.cpuModel, b.cpuModel);
  EXPECT_EQ(a.container, InContainer());
  EXPECT_FALSE(a.kernel.empty());
  EXPECT_GT(a.memTotalBytes, 0u);
}

}  // namespace
}  // namespace orvo::hostinfo
