/*
 * Cuts a source into segments at its keyframes and finds the segment for a given time.
 * BuildCopyGrid accepts or rejects a list of keyframe times. The queries then rely on the sorted,
 * non-empty bounds it leaves.
 */
#include "transcode/segment_grid.h"

#include <algorithm>

namespace orvo::transcode {
namespace {

// A first keyframe this close to the start is taken as the start itself.
constexpr int64_t kStartSlackMs = 100;

}  // namespace

int64_t SegmentGrid::StartMs(int i) const { return BoundsMs[std::clamp(i, 0, Count() - 1)]; }

int64_t SegmentGrid::SegDurMs(int i) const {
  i = std::clamp(i, 0, Count() - 1);
  int64_t end = i + 1 < Count() ? BoundsMs[i + 1] : DurationMs;
  return std::max<int64_t>(end - BoundsMs[i], 1);
}

int SegmentGrid::IndexForMs(int64_t ms) const {
  auto after = std::upper_bound(BoundsMs.begin(), BoundsMs.end(), ms);
  return after == BoundsMs.begin() ? 0 : int(after - BoundsMs.begin()) - 1;
}

std::pair<int, int64_t> SegmentGrid::NearestIndex(int64_t ms) const {
  int i = IndexForMs(ms);
  // With bounds 0, 4000 and 8000, 6500 ms starts at index 1 but lies 1500 from 8000 and 2500 from
  // 4000, giving {2, -1500}.
  if (i + 1 < Count() && BoundsMs[i + 1] - ms < ms - BoundsMs[i]) ++i;
  return {i, ms - BoundsMs[i]};
}

std::optional<SegmentGrid> BuildCopyGrid(const std::vector<int64_t>& keyframesMs, int64_t durationMs) {
  if (durationMs <= 0 || keyframesMs.size() < 2) return std::nullopt;
  SegmentGrid g{{0}, durationMs};
  for (std::size_t k = 0; k < keyframesMs.size(); ++k) {
    int64_t b = keyframesMs[k];
    // Without this, a first keyframe at 40 ms would leave a 40 ms segment at the front.
    if (k == 0 && b >= 1 && b <= kStartSlackMs) continue;
    if (b > g.BoundsMs.back() && b < durationMs) g.BoundsMs.push_back(b);
  }
  if (g.BoundsMs.size() < 2 || g.BoundsMs.size() > std::size_t(kMaxGridBounds)) return std::nullopt;
  // Runs one step past the last bound, so the gap to the end is checked too.
  for (std::size_t i = 1; i <= g.BoundsMs.size(); ++i) {
    int64_t end = i < g.BoundsMs.size() ? g.BoundsMs[i] : durationMs;
    if (end - g.BoundsMs[i - 1] > kMaxGridGapMs) return std::nullopt;
  }
  return g;
}

}  // namespace orvo::transcode
