// The pure rules behind the markers and stills: shared audio runs between two fingerprints,
// credits from black frames, the intro marker of a run, chapter still times and labels.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analyze/frames.h"

namespace orvo::analysis {

// Seconds of audio one fingerprint point covers (13/105 s).
inline constexpr double PointSeconds = 0.12380952380952381;

// A run of matching points shared by two fingerprints.
struct SharedRun {
  int64_t startA = 0;  // point index in A
  int64_t startB = 0;  // point index in B
  int64_t length = 0;  // points, gaps included
  bool operator==(const SharedRun&) const = default;
};

// The longest run of at least minSeconds that A and B share, over the ten best-voted
// alignments; none when there is none.
std::optional<SharedRun> FindSharedRun(std::span<const uint32_t> a, std::span<const uint32_t> b, double minSeconds);

// The best run at one alignment (A[offset + j] against B[j]), at least minPoints long and not
// self-similar.
std::optional<SharedRun> contiguousRun(std::span<const uint32_t> a, std::span<const uint32_t> b, int64_t offset,
                                       int64_t minPoints);

// Whether points repeat themselves every 16 points for more than half the run (silence, a
// steady tone, a short loop): such a run is no shared content.
bool stationary(std::span<const uint32_t> run);

// Two points match when at most 6 of their bits differ.
bool pointsMatch(uint32_t x, uint32_t y);

// The start in seconds of the last run of black frames (at least 85 % black) lasting at least
// 15 s, where non-black frames within 6 s of the run's last black frame leave it open.
std::optional<double> creditsFromBlackFrames(const std::vector<analyze::BlackFrame>& frames);

// The intro marker of a shared run starting at point start, length points long: [startMs, endMs).
struct Span {
  int64_t startMs = 0;
  int64_t endMs = 0;
  bool operator==(const Span&) const = default;
};
Span introMarker(int64_t startPoint, int64_t lengthPoints);

// The time of a chapter's still: 2 s in, kept inside the chapter and the file.
int64_t chapterStillAt(int64_t startMs, int64_t endMs, int64_t durationMs);

// The label of a season job from an episode title "Show S01E02": "Show S01"; else the title.
std::string seasonLabel(std::string_view title);

// Clock text of a time: "1:02:03" or "2:03".
std::string clockMs(int64_t ms);

// Seconds as whole milliseconds, rounded half up.
int64_t secondsToMs(double seconds);

}  // namespace orvo::analysis
