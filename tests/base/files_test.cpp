/*
 * Checks whole-file writes, reads and directory creation on the real file system, including what
 * errors say.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

using namespace orvo::base;
namespace fs = std::filesystem;

TEST(WriteFileAtomic, ReplacesContentWithModeAndLeavesNoTemp) {
  fs::path dir = fs::path(testing::TempDir()) / "atomic";
  // The folder may remain from an earlier run, and a leftover would upset the count of entries
  // below.
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path f = dir / "x";
  ASSERT_TRUE(WriteFileAtomic(f, "one", 0600));
  ASSERT_TRUE(WriteFileAtomic(f, "two", 0640));
  EXPECT_EQ(*ReadFile(f), "two");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  // The second call's mode holds, not the 0600 of the file it replaced.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(ReadFile, MissingFileNamesPath) {
  auto r = ReadFile("/nonexistent/zzz");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("/nonexistent/zzz"), std::string::npos);
}

TEST(MkdirAll, CreatesParentsAcceptsExistingRefusesFile) {
  fs::path dir = fs::path(testing::TempDir()) / "mkdirall";
  fs::remove_all(dir);
  std::string deep = (dir / "a" / "b" / "c").string();
  ASSERT_TRUE(MkdirAll(deep, 0755, /*syncNew=*/true));
  EXPECT_TRUE(fs::is_directory(deep));
  // A trailing slash and an existing folder are both accepted.
  EXPECT_TRUE(MkdirAll(deep + "/", 0755));
  ASSERT_TRUE(WriteFileAtomic(dir / "file", "x", 0600));
  auto r = MkdirAll((dir / "file").string(), 0755);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), ENOTDIR);
  r = MkdirAll((dir / "file" / "sub").string(), 0755);
  ASSERT_FALSE(r);
  // rfind from position 0 tests for a prefix: the message names the path asked for, not the file
  // standing in its way.
  EXPECT_EQ(r.error().Message().rfind("mkdir " + (dir / "file" / "sub").string() + ": ", 0), 0u) << r.error().Message();
}
