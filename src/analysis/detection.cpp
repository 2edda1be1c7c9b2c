/*
 * Works out marker times, still times and labels from values passed in, without reading files. For
 * shared audio, FindSharedRun lets equal or nearly equal points vote for alignments, contiguousRun
 * measures the best-voted ones with pointsMatch and drops a run that stationary finds repetitive,
 * and the longest survivor wins. introMarker then turns a run's points into milliseconds. The
 * black-frame, chapter-still and text rules stand apart from that path and from each other.
 */
#include "analysis/detection.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <unordered_map>

namespace orvo::analysis {

namespace {

constexpr int maxDifferingBits = 6;
constexpr int keptOffsets = 10;
// 3.5 s in points: a longer silence between matches ends a run.
constexpr int64_t gapLimit = 28;
constexpr int64_t selfPeriod = 16;
constexpr int64_t blackShare = 85;
constexpr double blackGapSec = 6;
constexpr double creditsMinSec = 15;
constexpr double introFromStartSec = 5;
constexpr int64_t introMaxMs = 120000;

}  // namespace

bool pointsMatch(uint32_t x, uint32_t y) { return std::popcount(x ^ y) <= maxDifferingBits; }

bool stationary(std::span<const uint32_t> run) {
  auto len = static_cast<int64_t>(run.size());
  // This also keeps the division below from having a zero divisor. A run of 40 points gives 24
  // pairs, of which at least 13 must match.
  if (len <= selfPeriod) return false;
  int64_t same = 0;
  for (int64_t p = 0; p + selfPeriod < len; ++p)
    if (pointsMatch(run[p], run[p + selfPeriod])) ++same;
  return static_cast<double>(same) / static_cast<double>(len - selfPeriod) > 0.5;
}

std::optional<SharedRun> contiguousRun(std::span<const uint32_t> a, std::span<const uint32_t> b, int64_t offset,
                                       int64_t minPoints) {
  struct Run {
    int64_t first = 0, last = 0, matches = 0;
  };
  std::optional<Run> open, best;
  auto close = [&] {
    if (!open) return;
    int64_t span = open->last - open->first;
    int64_t bestSpan = best ? best->last - best->first : 0;
    // The strict comparison keeps the earlier of two equally long runs and never accepts a single
    // match, whose span is 0. At least half the points must match: a run from 10 to 49 covers 40
    // points and needs 20 matches.
    if (span > bestSpan && static_cast<double>(open->matches) / static_cast<double>(span + 1) >= 0.5) best = open;
    open.reset();
  };
  // The bounds keep both indexes inside their spans. With 100 points in a, 80 in b and offset 30,
  // j runs from 0 to 69; with offset -3 it starts at 3, where a's index is 0.
  int64_t end = std::min(static_cast<int64_t>(a.size()) - offset, static_cast<int64_t>(b.size()));
  for (int64_t j = std::max<int64_t>(0, -offset); j < end; ++j) {
    if (!pointsMatch(a[offset + j], b[j])) continue;
    if (!open || j - open->last > gapLimit) {
      close();
      open = Run{j, j, 1};
    } else {
      open->last = j;
      ++open->matches;
    }
  }
  close();
  if (!best) return std::nullopt;
  int64_t length = best->last - best->first + 1;
  // Runs of up to 16 points are refused whatever minPoints says, because stationary cannot judge
  // them and would let them pass.
  if (length < minPoints || length <= selfPeriod) return std::nullopt;
  if (stationary(a.subspan(offset + best->first, length))) return std::nullopt;
  return SharedRun{offset + best->first, best->first, length};
}

std::optional<SharedRun> FindSharedRun(std::span<const uint32_t> a, std::span<const uint32_t> b, double minSeconds) {
  if (a.empty() || b.empty()) return std::nullopt;
  std::unordered_map<uint32_t, std::vector<int64_t>> positions;
  for (int64_t k = 0; k < static_cast<int64_t>(b.size()); ++k) positions[b[k]].push_back(k);
  std::map<int64_t, int64_t> votes;
  for (int64_t i = 0; i < static_cast<int64_t>(a.size()); ++i) {
    for (int d = -2; d <= 2; ++d) {
      // The lookup needs exact keys, so values up to 2 away are tried one by one, with unsigned
      // wrap-around at the ends. This closeness in value only proposes alignments; contiguousRun
      // decides by differing bits.
      auto it = positions.find(a[i] + static_cast<uint32_t>(d));
      if (it == positions.end()) continue;
      // A shared passage puts its votes on one difference: a[40] meeting b[10] and a[41] meeting
      // b[11] both vote for offset 30.
      for (int64_t k : it->second) ++votes[i - k];
    }
  }
  if (votes.empty()) return std::nullopt;
  std::vector<std::pair<int64_t, int64_t>> ranked(votes.begin(), votes.end());
  // Most votes first; the map's order already puts the smaller offset first among equals.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
  if (ranked.size() > keptOffsets) ranked.resize(keptOffsets);

  // Rounded up so that a run is never shorter than asked: 15 s is 121.15 points and becomes 122.
  auto minPoints = static_cast<int64_t>(std::ceil(minSeconds / PointSeconds));
  std::optional<SharedRun> best;
  for (const auto& [offset, n] : ranked) {
    auto run = contiguousRun(a, b, offset, minPoints);
    if (run && (!best || run->length > best->length)) best = run;
  }
  return best;
}

std::optional<double> creditsFromBlackFrames(const std::vector<analyze::BlackFrame>& frames) {
  std::optional<double> found;
  bool open = false;
  double first = 0, last = 0;
  auto close = [&] {
    // A later run that is long enough overwrites an earlier one, so the last one wins.
    if (open && last - first >= creditsMinSec) found = first;
    open = false;
  };
  for (const auto& f : frames) {
    if (f.PBlack >= blackShare) {
      if (!open) first = f.T;
      open = true;
      last = f.T;
    } else if (open && f.T - last > blackGapSec) {
      close();
    }
  }
  // Needed for a run that is still open at the last frame.
  close();
  return found;
}

Span introMarker(int64_t startPoint, int64_t lengthPoints) {
  double start = static_cast<double>(startPoint) * PointSeconds;
  // The run's end covers all the shared audio, also when its start moves to 0.
  double end = static_cast<double>(startPoint + lengthPoints) * PointSeconds;
  // A run of 700 points from point 24 starts at 2.97 s, so the marker begins at 0 and ends at
  // 89638 ms. The two-minute cap below counts from the moved start.
  if (start <= introFromStartSec) start = 0;
  Span s{secondsToMs(start), secondsToMs(end)};
  s.endMs = std::min(s.endMs, s.startMs + introMaxMs);
  return s;
}

int64_t chapterStillAt(int64_t startMs, int64_t endMs, int64_t durationMs) {
  // A missing end, or one past the file, is replaced by the file's duration. If that is 0 too, no
  // upper limit applies and the still is simply 2 s in.
  int64_t end = (endMs <= 0 || (durationMs > 0 && endMs > durationMs)) ? durationMs : endMs;
  int64_t latest = end - 500;
  if (durationMs > 0) latest = std::min(latest, durationMs - 1000);
  int64_t at = startMs + 2000;
  if (end > 0) at = std::min(at, latest);
  // The chapter's start wins over the limits: for 10000 to 10300 the latest time is 9800, before
  // the chapter, so the result is 10000.
  return std::max<int64_t>(std::max(at, startMs), 0);
}

std::string seasonLabel(std::string_view title) {
  static const RE2 episode(R"(^(.*) S(\d+)E\d+$)");
  std::string show, season;
  // The season stays text, which keeps its leading zero. The greedy first group splits at the last
  // season and episode mark.
  if (RE2::FullMatch(re2::StringPiece(title.data(), title.size()), episode, &show, &season))
    return show + " S" + season;
  return std::string(title);
}

std::string clockMs(int64_t ms) {
  // Part seconds are cut, not rounded: 59999 gives "0:59".
  int64_t s = ms / 1000;
  int64_t h = s / 3600;
  int64_t m = (s - 3600 * h) / 60;
  if (h > 0) return fmt::format("{}:{:02d}:{:02d}", h, m, s % 60);
  return fmt::format("{}:{:02d}", m, s % 60);
}

// The cast cuts toward zero, so adding 0.5 rounds properly only for times that are not negative.
int64_t secondsToMs(double seconds) { return static_cast<int64_t>(seconds * 1000 + 0.5); }

}  // namespace orvo::analysis
