#include "transcode/cue_cache.h"

#include <gtest/gtest.h>

namespace orvo::transcode {
namespace {

CueKey key(int n) { return {"/m/" + std::to_string(n) + ".mkv", 1, 1}; }

CueEntry times(std::size_t n) { return {std::make_shared<const std::vector<int64_t>>(n, 0), std::nullopt, 0}; }

TEST(CueCache, SixtyFifthFileEvictsTheLeastRecentlyUsed) {
  CueCache c;
  for (int i = 0; i < 64; ++i) c.put(key(i), times(10));
  ASSERT_TRUE(c.get(key(0)));  // now the most recent
  c.put(key(64), times(10));
  EXPECT_EQ(c.size(), 64u);
  EXPECT_TRUE(c.get(key(0)));
  EXPECT_FALSE(c.get(key(1)));
  EXPECT_TRUE(c.get(key(64)));
}

TEST(CueCache, FailuresAreCachedPerFileVersion) {
  CueCache c;
  c.put(key(1), {nullptr, base::Error("matroska file has no cues"), 0});
  auto e = c.get(key(1));
  ASSERT_TRUE(e && e->err);
  EXPECT_EQ(e->err->message(), "matroska file has no cues");
  EXPECT_FALSE(c.get({"/m/1.mkv", 2, 1}));  // a new modification time is a new version
  EXPECT_FALSE(c.get({"/m/1.mkv", 1, 2}));
}

TEST(CueCache, BoundedByTheKeyframeTimesHeldInAll) {
  CueCache c(64, 1000);
  c.put(key(1), times(400));
  c.put(key(2), times(400));
  ASSERT_TRUE(c.get(key(1)));
  c.put(key(3), times(400));  // 1200 times: the least recently used list goes
  EXPECT_TRUE(c.get(key(1)));
  EXPECT_FALSE(c.get(key(2)));
  EXPECT_TRUE(c.get(key(3)));

  c.put(key(4), times(1001));  // larger than the bound on its own: not kept, nothing evicted
  EXPECT_FALSE(c.get(key(4)));
  EXPECT_EQ(c.size(), 2u);

  c.put(key(1), times(100));  // a replaced entry gives back its times
  c.put(key(5), times(500));
  EXPECT_EQ(c.size(), 3u);
}

}  // namespace
}  // namespace orvo::transcode
