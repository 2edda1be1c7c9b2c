// The media probe: ffprobe's JSON turned into the facts the catalogue keeps about a file
// (container, duration, bit rate, main codecs and size, streams, chapters, HDR facts).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mediafacts/media_facts.h"
#include "toolrun/runner.h"

namespace orvo::analyze {

// Probe versions stored with each part: complete, and probed without the key-frame facts
// (probed again by the next scan).
inline constexpr int ProbeVersionComplete = 3;
inline constexpr int ProbeVersionFrameRetry = 1;

// The file is of a format that is no media container (a playlist, a subtitle, an image
// sequence): ffprobe refused to read it as media. The message names the file and the format.
inline constexpr base::Sentinel ErrNotMedia{"not a media container"};

// The outcome of one probe: the file's facts, and where its cover art is.
struct Result : mediafacts::MediaFacts {
  int AttachedPicIndex = -1;  // ffprobe index of the first cover-art stream; -1 when none
};

// A full probe, reading the first key frames of HDR-capable video for HDR10+ and static HDR
// metadata. Limited to 30 s. Every ffprobe run here reads the file as a media container alone
// (toolrun/input_limits.h); another format is ErrNotMedia.
base::Result<Result> Probe(const toolrun::Runner& runner, const toolrun::ToolContext& ctx, std::string_view ffprobe,
                           std::string_view path, bool lowPriority);
// A full probe without the key-frame step (the store keeps the earlier key-frame facts).
base::Result<Result> ProbeCarry(const toolrun::Runner& runner, const toolrun::ToolContext& ctx,
                                std::string_view ffprobe, std::string_view path, bool lowPriority);
// The container's chapters alone. Limited to 30 s.
base::Result<std::vector<mediafacts::ProbedChapter>> ProbeChapters(const toolrun::Runner& runner,
                                                                   const toolrun::ToolContext& ctx,
                                                                   std::string_view ffprobe, std::string_view path,
                                                                   bool lowPriority);

// Reads ffprobe's format, streams and chapters output (ProbeVersion left 0). A value of the
// wrong JSON type fails the whole reading; unreadable numbers inside text give 0.
base::Result<Result> parseProbe(std::string_view output);
// Reads the chapters of a "-show_chapters" output.
base::Result<std::vector<mediafacts::ProbedChapter>> parseChapters(std::string_view output);

// What the side data of probed frames holds.
struct FrameSideData {
  bool hdr10Plus = false;    // HDR10+ dynamic metadata
  bool hdrMetadata = false;  // mastering display or content light level
};
base::Result<FrameSideData> parseFrameSideData(std::string_view output);

// Reads the key frames of the video stream with the given ordinal and sets the record's
// HDR10Plus and HDRMetadata (an earlier true stays).
base::Result<void> probeVideoFrame(const toolrun::Runner& runner, const toolrun::ToolContext& ctx,
                                   std::string_view ffprobe, std::string_view path, bool lowPriority,
                                   mediafacts::ProbedStream& stream, int videoOrdinal);

// Whether a main video stream's key frames are worth reading for HDR facts.
bool wantsFrameProbe(const mediafacts::ProbedStream& video);

// The text itself when it is exactly four ASCII letters or digits (hvc1, dvh1), else "".
std::string sampleEntryTag(std::string_view text);
// The bit depth a pixel format implies: 0 for "", 10/12/16 for the p0xx and …NNle/be forms,
// else 8.
int bitDepthOf(std::string_view pixFmt);
// A frame rate written as "num/den" or as a number; 0 when unreadable or divided by 0.
double parseRate(std::string_view text);

}  // namespace orvo::analyze
