// Audio fingerprints: Chromaprint points of one window of one audio stream, made by ffmpeg's own
// "chromaprint" muxer when it has one, else by fpcalc fed decoded samples through a pipe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "toolrun/runner.h"

namespace orvo::analyze {

// The way fingerprints are made; stored in the fingerprint cache, so the values are fixed.
enum class FPBackend : uint8_t { None = 0, FfmpegChromaprint = 1, Fpcalc = 2 };

// "none", "ffmpeg-chromaprint" or "fpcalc"; any unknown value reads "none".
std::string_view BackendName(FPBackend b);

struct DetectedBackend {
  FPBackend backend = FPBackend::None;
  std::string fpcalc;  // full path, set only for FPBackend::Fpcalc
};

// Asks ffmpeg for its muxers (20 s limit, normal priority): the chromaprint muxer wins, else
// fpcalc on the search path, else none. A failing ffmpeg is no error.
DetectedBackend DetectFingerprintBackend(const toolrun::Runner& runner, const toolrun::ToolContext& ctx,
                                         std::string_view ffmpeg);

// The points of windowMs of audio from startMs of the file's audio stream audioPos (counted
// among the audio streams from 0). Limited to 10 minutes; a time limit or cancellation comes
// back as the context's own error.
base::Result<std::vector<uint32_t>> Fingerprint(const toolrun::Runner& runner, const toolrun::ToolContext& ctx,
                                                std::string_view ffmpeg, FPBackend backend, std::string_view fpcalc,
                                                std::string_view input, int audioPos, int64_t startMs, int64_t windowMs,
                                                bool lowPriority);

// The raw little-endian 32-bit points of ffmpeg's chromaprint muxer.
base::Result<std::vector<uint32_t>> decodeRawPoints(std::string_view bytes, std::string_view input);

// The points of fpcalc's "-raw -plain" output: comma-separated numbers after the last "=", each
// unsigned 32-bit or signed 32-bit (taken as its two's-complement bits).
base::Result<std::vector<uint32_t>> parseFpcalcPoints(std::string_view output, std::string_view input);

// The muxer list holds chromaprint with the E (muxing) flag.
bool listsChromaprintMuxer(std::string_view muxers);

}  // namespace orvo::analyze
