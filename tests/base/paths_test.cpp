#include "base/paths.h"

#include <gtest/gtest.h>

using namespace orvo::base;

TEST(CleanPath, LexicalRules) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"", "."}, {"/", "/"}, {"//a//b/", "/a/b"}, {"a/./b", "a/b"}, {"a/b/..", "a"},
      {"/../a", "/a"}, {"../a", "../a"}, {"a/../..", ".."}, {"/a/b/../../..", "/"}, {".", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PathWithin, WholeNamesCaseSensitive) {
  EXPECT_TRUE(PathWithin("/m/Film", "/m/Film"));
  EXPECT_TRUE(PathWithin("/m/Film/", "/m/Film/a.mkv"));
  EXPECT_FALSE(PathWithin("/m/Film", "/m/Films/a.mkv"));
  EXPECT_FALSE(PathWithin("/m/Film", "/m/film/a.mkv"));
  EXPECT_FALSE(PathWithin("/m/Film", "/m/Film/../x"));
  EXPECT_TRUE(PathWithin("/", "/x"));
}

TEST(RelPath, LikeGo) {
  EXPECT_EQ(RelPath("/a/b", "/a/b/c/d"), "c/d");
  EXPECT_EQ(RelPath("/a/b", "/a/x"), "../x");
  EXPECT_EQ(RelPath("/a", "/a"), ".");
  EXPECT_EQ(RelPath("/a", "b"), std::nullopt);
  EXPECT_EQ(RelPath("../a", "b"), std::nullopt);
}
