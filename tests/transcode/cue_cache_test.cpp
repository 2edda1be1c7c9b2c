#include "transcode/cue_cache.h"

#include <gtest/gtest.h>

namespace orvo::transcode {
namespace {

CueKey key(int n) { return {"/m/" + std::to_string(n) + ".mkv", 1, 1}; }

CueEntry times(std::size_t n) { return {std::make_shared<const std::vector<int64_t>>(n, 0), std::nullopt, 0}; }

TEST(CueCache, SixtyFifthFileEvictsTheLeastRecentlyUsed) {
  CueCache c;
  for (int i = 0; i < 64; ++i) c.Put(key(i), times(10));
  ASSERT_TRUE(c.Get(key(0)));  // now the most recent
  c.Put(key(64), times(10));
  EXPECT_EQ(c.size(), 64u);
  EXPECT_TRUE(c.Get(key(0)));
  EXPECT_FALSE(c.Get(key(1)));
  EXPECT_TRUE(c.Get(key(64)));
}

TEST(CueCache, FailuresAreCachedPerFileVersion) {
  CueCache c;
  c.Put(key(1), {nullptr, base::Error("matroska file has no cues"), 0});
  auto e = c.Get(key(1));
  ASSERT_TRUE(e && e->err);
  EXPECT_EQ(e->err->Message(), "matroska file has no cues");
  EXPECT_FALSE(c.Get({"/m/1.mkv", 2, 1}));  // a new modification time is a new version
  EXPECT_FALSE(c.Get({"/m/1.mkv", 1, 2}));
}

TEST(CueCache, BoundedByTheKeyframeTimesHeldInAll) {
  CueCache c(64, 1000);
  c.Put(key(1), times(400));
  c.Put(key(2), times(400));
  ASSERT_TRUE(c.Get(key(1)));
  c.Put(key(3), times(400));  // 1200 times: the least recently used list goes
  EXPECT_TRUE(c.Get(key(1)));
  EXPECT_FALSE(c.Get(key(2)));
  EXPECT_TRUE(c.Get(key(3)));

  c.Put(key(4), times(1001));  // larger than the bound on its own: not kept, nothing evicted
  EXPECT_FALSE(c.Get(key(4)));
  EXPECT_EQ(c.size(), 2u);

  c.Put(key(1), times(100));  // a replaced entry gives back its times
  c.Put(key(5), times(500));
  EXPECT_EQ(c.size(), 3u);
}

}  // namespace
}  // namespace orvo::transcode
