/*
 * Pins down how keyframe times become the segment bounds of a copied video, and how a finished
 * grid answers lookups. BuildCopyGrid either returns a grid or refuses with an empty optional, and
 * the cases sit on both sides of each limit. The query tests build a SegmentGrid by hand, so they
 * don't depend on those rules.
 */
#include "transcode/segment_grid.h"

#include <gtest/gtest.h>

namespace orvo::transcode {
namespace {

std::vector<int64_t> evenly(int n, int64_t stepMs, int64_t firstMs = 0) {
  std::vector<int64_t> v;
  for (int i = 0; i < n; ++i) v.push_back(firstMs + i * stepMs);
  return v;
}

// A first keyframe up to 100 ms counts as 0; a later one stays and 0 is added before it. Fewer
// than two bounds, or a gap over 30000 ms, refuses the grid. The last bound's distance to the end
// counts too: 40001 - 10000 = 30001 is refused.
TEST(BuildCopyGrid, BoundsAndRefusals) {
  struct Case {
    std::string name;
    std::vector<int64_t> cues;
    int64_t durationMs;
    std::optional<std::vector<int64_t>> want;  // none: refused
  } cases[] = {
      {"every keyframe a bound", {0, 2002, 4004}, 6000, std::vector<int64_t>{0, 2002, 4004}},
      {"first keyframe at 42 ms is the start", {42, 5000, 10000}, 12000, std::vector<int64_t>{0, 5000, 10000}},
      {"first keyframe at 100 ms is the start", {100, 5000}, 6000, std::vector<int64_t>{0, 5000}},
      {"first keyframe at 101 ms stays", {101, 5000, 10000}, 12000, std::vector<int64_t>{0, 101, 5000, 10000}},
      {"repeats and times at or past the end dropped",
       {0, 3000, 3000, 6000, 9000},
       6000,
       std::vector<int64_t>{0, 3000}},
      {"one keyframe", {0}, 6000, std::nullopt},
      {"duration 0", {0, 2000}, 0, std::nullopt},
      {"negative duration", {0, 2000}, -5, std::nullopt},
      {"one bound left", {0, 7000}, 6000, std::nullopt},
      {"gap of 30000 ms", {0, 30000}, 60000, std::vector<int64_t>{0, 30000}},
      {"gap of 30001 ms", {0, 30001}, 60000, std::nullopt},
      {"gap to the end of 30001 ms", {0, 10000}, 40001, std::nullopt},
      {"gap to the end of 30000 ms", {0, 10000}, 40000, std::vector<int64_t>{0, 10000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = BuildCopyGrid(c.cues, c.durationMs);
    // Must be an ASSERT: it ensures that want holds a value before it is dereferenced below.
    ASSERT_EQ(g.has_value(), c.want.has_value());
    if (g) {
      EXPECT_EQ(g->BoundsMs, *c.want);
      EXPECT_EQ(g->DurationMs, c.durationMs);
    }
  }
}

TEST(BuildCopyGrid, AtMost20000Bounds) {
  auto g = BuildCopyGrid(evenly(20000, 1000), 20000 * 1000);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Count(), 20000);
  EXPECT_FALSE(BuildCopyGrid(evenly(20001, 1000), 20001 * 1000));
  // A first keyframe within 100 ms does not count against the limit.
  EXPECT_TRUE(BuildCopyGrid(evenly(20000, 1000, 100), 20000 * 1000));
}

TEST(SegmentGrid, Queries) {
  SegmentGrid g{{0, 2002, 4004}, 6000};
  EXPECT_EQ(g.Count(), 3);
  // Indexes out of range are clamped to the first or last segment, and the last one runs to the
  // duration: 6000 - 4004 = 1996.
  struct Case {
    int i;
    int64_t start, dur;
  } segs[] = {{-1, 0, 2002}, {0, 0, 2002}, {1, 2002, 2002}, {2, 4004, 1996}, {9, 4004, 1996}};
  for (auto c : segs) {
    EXPECT_EQ(g.StartMs(c.i), c.start) << c.i;
    EXPECT_EQ(g.SegDurMs(c.i), c.dur) << c.i;
  }
  EXPECT_EQ((SegmentGrid{{0, 5}, 5}).SegDurMs(1), 1);  // never below 1

  // The offset is the time minus the nearest bound, so it is negative before that bound: 1002 is
  // 1000 ms short of 2002. Times outside the film clamp the index but not the offset: 9000 - 4004
  // = 4996.
  struct At {
    int64_t ms;
    int index, nearest;
    int64_t offset;
  } times[] = {
      {-50, 0, 0, -50},    {0, 0, 0, 0},       {1000, 0, 0, 1000}, {1001, 0, 0, 1001},  // half-way: earlier
      {1002, 0, 1, -1000}, {2002, 1, 1, 0},    {4003, 1, 2, -1},   {4004, 2, 2, 0},
      {5999, 2, 2, 1995},  {9000, 2, 2, 4996},
  };
  for (auto c : times) {
    EXPECT_EQ(g.IndexForMs(c.ms), c.index) << c.ms;
    EXPECT_EQ(g.NearestIndex(c.ms), std::make_pair(c.nearest, c.offset)) << c.ms;
  }
}

}  // namespace
}  // namespace orvo::transcode
