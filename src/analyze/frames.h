// Pictures read out of a media file with ffmpeg: a poster still, a still at a given time, and
// the share of black pixels of every frame of a time window.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "toolrun/runner.h"

namespace orvo::analyze {

// One measured frame of BlackFrames.
struct BlackFrame {
  double T = 0;           // seconds from the start of the file
  int64_t PBlack = 0;     // percentage of black pixels, 0 to 100
  bool Keyframe = false;  // ffmpeg reported picture type I

  bool operator==(const BlackFrame&) const = default;
};

// Writes one poster still to outPath: the embedded cover picture (attachedPicIndex >= 0), else
// a frame a tenth of the way in, 640 pixels wide. Limited to 60 s; a failure leaves no file.
base::Result<void> ExtractPoster(const toolrun::Runner& runner, const toolrun::ToolContext& ctx,
                                 std::string_view ffmpeg, std::string_view input, int attachedPicIndex,
                                 int64_t durationMs, bool lowPriority, std::string_view outPath);

// Writes one JPEG still of the first real video stream at offsetMs (negative: 0), width pixels
// wide. Limited to 90 s; a time limit or cancellation comes back as the context's own error.
base::Result<void> ExtractChapterFrame(const toolrun::Runner& runner, const toolrun::ToolContext& ctx,
                                       std::string_view ffmpeg, std::string_view input, int64_t offsetMs, int width,
                                       bool lowPriority, std::string_view outPath);

// Measures the black share of every decoded frame (only key frames with keyframesOnly) of the
// window, in time order. Limited to 20 minutes; a time limit or cancellation comes back as the
// context's own error.
base::Result<std::vector<BlackFrame>> BlackFrames(const toolrun::Runner& runner, const toolrun::ToolContext& ctx,
                                                  std::string_view ffmpeg, std::string_view input, int64_t startMs,
                                                  int64_t lengthMs, bool keyframesOnly, bool lowPriority);

// The blackframe filter's lines of an ffmpeg output, shifted by the window start, sorted by time
// (stable).
std::vector<BlackFrame> parseBlackFrames(std::string_view output, double windowStartSec);

// The median distance in seconds between neighbouring frames (the upper middle for an even
// count); 0 with fewer than 2 frames.
double MedianGap(const std::vector<BlackFrame>& frames);

// A time offset as ffmpeg takes it: whole seconds, ".", three digits of milliseconds.
std::string SecondsText(int64_t ms);

}  // namespace orvo::analyze
