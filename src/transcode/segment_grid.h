// Segment start times of a copy-mode session, taken from the source's keyframes: segment n of
// the playlist is exactly the n-th keyframe interval.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace orvo::transcode {

// Never modified once built; sessions share it read-only. Indexes given to the queries are
// clamped into 0 .. Count() - 1.
struct SegmentGrid {
  std::vector<int64_t> BoundsMs;  // starts at 0, strictly increasing, all below DurationMs
  int64_t DurationMs = 0;         // end of the last segment

  int Count() const { return int(BoundsMs.size()); }
  int64_t StartMs(int i) const;
  // Length of segment i; at least 1.
  int64_t SegDurMs(int i) const;
  // The last bound at or before ms; 0 when ms lies before every bound.
  int IndexForMs(int64_t ms) const;
  // The bound nearest to ms (a tie goes to the earlier one) and ms minus that bound.
  std::pair<int, int64_t> NearestIndex(int64_t ms) const;
};

// Largest grid and largest gap between bounds (also to the end) that a copy grid may have.
inline constexpr int kMaxGridBounds = 20000;
inline constexpr int64_t kMaxGridGapMs = 30000;

// Turns sorted keyframe times into a grid: every keyframe below the duration becomes a bound
// (a first one within 100 ms of the start counts as the start). None when the duration is not
// positive, fewer than 2 times are given, the grid would hold fewer than 2 or more than 20000
// bounds, or a gap exceeds 30 s.
std::optional<SegmentGrid> BuildCopyGrid(const std::vector<int64_t>& keyframesMs, int64_t durationMs);

}  // namespace orvo::transcode
