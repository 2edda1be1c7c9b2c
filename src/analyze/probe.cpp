/*
 * Runs ffprobe on a file and hands its JSON to the parse functions. Probe and ProbeCarry share one
 * routine: a first run reads format, streams and chapters, and for Probe a second run may read key
 * frames of the main video stream and add to that stream's record. ProbeChapters is a separate,
 * smaller run. A failed first run fails the probe, while a failed key-frame run only lowers the
 * stored version.
 */
#include "analyze/probe.h"

#include <fmt/format.h>

#include "toolrun/input_limits.h"

namespace orvo::analyze {

namespace {

// In a full probe both runs share one context made with this limit, so the key-frame run gets no
// fresh allowance of its own.
constexpr auto probeLimit = std::chrono::seconds(30);

// ffprobe's arguments: the wanted output, then the file, read as media alone.
std::vector<std::string> probeArgs(std::vector<std::string> args, std::string_view path) {
  std::vector<std::string> limits = toolrun::InputLimits(toolrun::InputKind::Media);
  args.insert(args.end(), limits.begin(), limits.end());
  args.emplace_back(path);
  return args;
}

base::Result<Result> probe(const toolrun::Runner& runner, const toolrun::ToolContext& parent, std::string_view ffprobe,
                           std::string_view path, bool lowPriority, bool keyFrames) {
  toolrun::ToolContext ctx = parent.WithTimeout(probeLimit);
  std::string file(path);
  // Errors are printed so that a file refused as no media container is named by its format.
  auto out = runner.Run(
      ctx, lowPriority, ffprobe,
      probeArgs({"-v", "error", "-print_format", "json", "-show_format", "-show_streams", "-show_chapters"}, path));
  if (out.err) {
    // The context is asked too, so that a run ended by its time limit or a cancellation is
    // reported as the run's own error and not as ErrNotMedia.
    if (std::string format = toolrun::RefusedFormat(out.errors); !format.empty() && !ctx.Ctx().Done())
      return base::Fail(base::Error("ffprobe " + file + ": " + toolrun::RefusalText(toolrun::InputKind::Media, format),
                                    &ErrNotMedia));
    return base::Fail(out.err->Wrap("ffprobe " + file));
  }
  auto res = parseProbe(out.output);
  if (!res) return base::Fail(res.error().Wrap("ffprobe " + file + ": parse"));
  // parseProbe leaves the version at 0, so it is set here. It also stays complete when the
  // key-frame step is left out, by ProbeCarry or because the stream does not want it.
  res->ProbeVersion = ProbeVersionComplete;
  if (!keyFrames) return res;

  // Counts the cover pictures ahead of the main video, because ffprobe's "v:N" counts them as
  // video streams as well. With cover, audio, film in that order, the cover raises it to 1, the
  // audio is passed over and "v:1" picks the film.
  int ordinal = 0;
  mediafacts::ProbedStream* main = nullptr;
  for (auto& s : res->Streams) {
    if (s.Type != "video") continue;
    if (!s.AttachedPic) {
      main = &s;
      break;
    }
    ++ordinal;
  }
  if (!main || !wantsFrameProbe(*main)) return res;
  // main points into res->Streams, so the key-frame facts land directly in the result; the vector
  // must not grow or move between the loop and this call.
  if (auto fr = probeVideoFrame(runner, ctx, ffprobe, path, lowPriority, *main, ordinal); !fr) {
    runner.LoggerFrom(ctx).Debug(fmt::format("Frame probe of '{}' failed — stamped one version older for a retry: {}",
                                             file, fr.error().Message()));
    res->ProbeVersion = ProbeVersionFrameRetry;
  }
  return res;
}

}  // namespace

bool wantsFrameProbe(const mediafacts::ProbedStream& video) {
  // The codec is checked first, then the transfer: PQ and HLG are enough alone. With no transfer
  // named, a Dolby Vision profile or 10 bits will do; with another one named, only the profile
  // counts. So 10-bit hevc without a transfer is read, but the same stream marked bt709 and
  // without a profile is not.
  if (video.Codec != "hevc" && video.Codec != "av1" && video.Codec != "vp9") return false;
  const std::string& transfer = video.ColorTransfer;
  if (transfer == "smpte2084" || transfer == "arib-std-b67") return true;
  if (transfer.empty()) return video.DVProfile > 0 || video.BitDepth >= 10;
  return video.DVProfile > 0;
}

base::Result<Result> Probe(const toolrun::Runner& runner, const toolrun::ToolContext& ctx, std::string_view ffprobe,
                           std::string_view path, bool lowPriority) {
  return probe(runner, ctx, ffprobe, path, lowPriority, true);
}

base::Result<Result> ProbeCarry(const toolrun::Runner& runner, const toolrun::ToolContext& ctx,
                                std::string_view ffprobe, std::string_view path, bool lowPriority) {
  return probe(runner, ctx, ffprobe, path, lowPriority, false);
}

base::Result<std::vector<mediafacts::ProbedChapter>> ProbeChapters(const toolrun::Runner& runner,
                                                                   const toolrun::ToolContext& parent,
                                                                   std::string_view ffprobe, std::string_view path,
                                                                   bool lowPriority) {
  toolrun::ToolContext ctx = parent.WithTimeout(probeLimit);
  std::string file(path);
  auto out = runner.Run(ctx, lowPriority, ffprobe,
                        probeArgs({"-v", "quiet", "-print_format", "json", "-show_chapters"}, path));
  if (out.err) return base::Fail(out.err->Wrap("ffprobe chapters " + file));
  auto chapters = parseChapters(out.output);
  if (!chapters) return base::Fail(chapters.error().Wrap("ffprobe chapters " + file + ": parse"));
  return chapters;
}

base::Result<void> probeVideoFrame(const toolrun::Runner& runner, const toolrun::ToolContext& ctx,
                                   std::string_view ffprobe, std::string_view path, bool lowPriority,
                                   mediafacts::ProbedStream& stream, int videoOrdinal) {
  std::string file(path);
  // nokey makes the decoder skip all but key frames, and the read interval ends after 120 packets,
  // so only the beginning is read, however long the file is.
  auto out = runner.Run(ctx, lowPriority, ffprobe,
                        probeArgs({"-v", "quiet", "-skip_frame", "nokey", "-print_format", "json", "-select_streams",
                                   "v:" + std::to_string(videoOrdinal), "-read_intervals", "%+#120", "-show_entries",
                                   "frame=side_data_list", "-show_frames"},
                                  path));
  if (out.err) return base::Fail(out.err->Wrap("ffprobe frame " + file));
  auto side = parseFrameSideData(out.output);
  if (!side) return base::Fail(side.error().Wrap("ffprobe frame " + file + ": parse"));
  stream.HDR10Plus = side->hdr10Plus;
  // Only raised here, since streamRecord may already have set it from the stream's own side data,
  // which the key frames need not repeat.
  if (side->hdrMetadata) stream.HDRMetadata = true;
  return {};
}

}  // namespace orvo::analyze
