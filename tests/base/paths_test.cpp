/*
 * Pins the path helpers to exact results through tables of inputs. The textual helpers need no
 * files, so the names given to them need not exist. The last test builds a real directory and a
 * symlink to it under the test temp directory, since resolving links means asking the file system.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace orvo::base;

TEST(CleanPath, LexicalRules) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"a/./b", "a/b"},
      {"a/b/..", "a"},
      {"/../a", "/a"},
      {"../a", "../a"},
      {"a/../..", ".."},
      {"/a/b/../../..", "/"},
      {".", "."},
      // Clean already, or nearly.
      {"/m/Film (1999)/a.mkv", "/m/Film (1999)/a.mkv"},
      {"a", "a"},
      {"/a/.b/..c", "/a/.b/..c"},
      {"/a/b/.", "/a/b"},
      {"/a/", "/a"},
      {"a//b", "a/b"},
      {"..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PathWithin, WholeNamesCaseSensitive) {
  EXPECT_TRUE(PathWithin("/m/Film", "/m/Film"));
  EXPECT_TRUE(PathWithin("/m/Film/", "/m/Film/a.mkv"));
  // Films starts with the letters of Film, so a match has to end at a separator or at the end of
  // the path.
  EXPECT_FALSE(PathWithin("/m/Film", "/m/Films/a.mkv"));
  EXPECT_FALSE(PathWithin("/m/Film", "/m/film/a.mkv"));
  // The text starts with /m/Film/, yet the .. leads to /m/x, so a plain prefix check would give
  // the wrong answer.
  EXPECT_FALSE(PathWithin("/m/Film", "/m/Film/../x"));
  EXPECT_TRUE(PathWithin("/", "/x"));
}

TEST(RelPath, LikeGo) {
  EXPECT_EQ(RelPath("/a/b", "/a/b/c/d"), "c/d");
  EXPECT_EQ(RelPath("/a/b", "/a/x"), "../x");
  EXPECT_EQ(RelPath("/a", "/a"), ".");
  EXPECT_EQ(RelPath("/a", "b"), std::nullopt);
  // Going from ../a to b needs the name of the current directory, which the text does not give.
  EXPECT_EQ(RelPath("../a", "b"), std::nullopt);
}

TEST(PathParts, LikeGo) {
  struct Case {
    std::string in, base, dir, ext;
  };
  // For /m/dir/ the base ignores the trailing slash while the directory is cut at it, giving dir
  // and /m/dir.
  const Case cases[] = {
      {"", ".", ".", ""},
      {"/", "/", "/", ""},
      {"//", "/", "/", ""},
      {"a", "a", ".", ""},
      {"/a", "a", "/", ""},
      {"/m/Film (1999)/film.mkv", "film.mkv", "/m/Film (1999)", ".mkv"},
      {"/m/dir/", "dir", "/m/dir", ""},
      {"/m//x//y.tar.gz", "y.tar.gz", "/m/x", ".gz"},
      {"/m/.hidden", ".hidden", "/m", ".hidden"},
      {"/m.d/file", "file", "/m.d", ""},
      {"noext.", "noext.", ".", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathBase(c.in), c.base) << c.in;
    EXPECT_EQ(PathDir(c.in), c.dir) << c.in;
    EXPECT_EQ(PathExt(c.in), c.ext) << c.in;
  }
}

TEST(ResolvePath, LinksResolvedThroughNearestExistingAncestor) {
  namespace fs = std::filesystem;
  fs::path root = fs::path(::testing::TempDir()) / "resolve";
  // A link left by an earlier run would make create_directory_symlink throw.
  fs::remove_all(root);
  fs::create_directories(root / "real" / "inner");
  fs::create_directory_symlink(root / "real", root / "link");
  // The temp directory may itself lie behind a link, so the expected prefix is resolved too.
  std::string real = fs::canonical(root / "real").string();
  struct Case {
    std::string in, want;
  } cases[] = {
      {(root / "link").string(), real},
      {(root / "link" / "inner").string() + "/", real + "/inner"},
      {(root / "link" / "new" / "deeper").string(), real + "/new/deeper"},
      {(root / "link" / "inner" / ".." / "x").string(), real + "/x"},
      {"/", "/"},
      {"//", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolvePath(c.in), c.want) << c.in;
}
