/*
 * Runs ffmpeg to write single still images and to measure how black the frames of a window are.
 * The two still writers create the parent directory, run ffmpeg under a time limit, remove the
 * output if ffmpeg fails and set the file mode if it succeeds. The black frame scan writes no
 * file: it parses the filter's log lines into a list ordered by time in the file, the order
 * MedianGap relies on. SecondsText gives ffmpeg its times and also serves the fingerprint code.
 */
#include "analyze/frames.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/paths.h"
#include "toolrun/input_limits.h"

namespace orvo::analyze {

namespace {

constexpr auto posterLimit = std::chrono::seconds(60);
constexpr auto chapterFrameLimit = std::chrono::seconds(90);
constexpr auto blackFramesLimit = std::chrono::minutes(20);
constexpr std::size_t tailBytes = 400;

base::Result<void> makeParent(std::string_view outPath) {
  return base::MakeDirs(base::PathDir(outPath), base::PrivateDirMode);
}

// ffmpeg creates its output with the process umask: a still gets the mode of every asset file.
base::Result<void> settleStill(std::string_view outPath) {
  if (::chmod(std::string(outPath).c_str(), base::PrivateFileMode) != 0)
    return base::Fail(fmt::format("chmod {}: {}", outPath, base::ErrnoText(errno)));
  return {};
}

// Errors are dropped on purpose: ffmpeg may never have created the file, and the caller has its
// own failure to report.
void removeFile(std::string_view path) {
  std::error_code ec;
  std::filesystem::remove(std::string(path), ec);
}

// The image writer's output arguments for one still. "-update 1" makes it take the name as it
// stands, so a "%" in the data folder is never read as a number pattern; a relative name is
// anchored so that it cannot read as an option or a protocol.
void appendStillOutput(std::vector<std::string>& args, std::string_view outPath) {
  args.insert(args.end(), {"-update", "1"});
  args.push_back(outPath.starts_with('/') ? std::string(outPath) : "./" + std::string(outPath));
}

// "<err> (<output>)", keeping the error's kind and code.
base::Error withOutput(const base::Error& err, std::string_view output) {
  return base::Error(fmt::format("{} ({})", err.Message(), output), err.Kind(), err.Code());
}

// A missing or unreadable file counts as having no bytes.
bool fileHasBytes(std::string_view path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(std::string(path), ec);
  return !ec && size > 0;
}

}  // namespace

std::string SecondsText(int64_t ms) {
  const char* sign = ms < 0 ? "-" : "";
  // Adding 1 before negating keeps the smallest int64_t from overflowing. The sign is written
  // apart because -50 ms has 0 whole seconds and would lose it: the result is "-0.050".
  uint64_t abs = ms < 0 ? static_cast<uint64_t>(-(ms + 1)) + 1 : static_cast<uint64_t>(ms);
  return fmt::format("{}{}.{:03d}", sign, abs / 1000, abs % 1000);
}

base::Result<void> ExtractPoster(const toolrun::Runner& runner, const toolrun::ToolContext& ctx,
                                 std::string_view ffmpeg, std::string_view input, int attachedPicIndex,
                                 int64_t durationMs, bool lowPriority, std::string_view outPath) {
  if (auto r = makeParent(outPath); !r) return r;
  std::vector<std::string> args{"-y", "-v", "error"};
  // An embedded picture is taken by its index among all streams, with no seek and at its own size.
  if (attachedPicIndex >= 0) {
    toolrun::AppendInput(args, toolrun::InputKind::Media, input);
    args.insert(args.end(), {"-map", fmt::format("0:{}", attachedPicIndex), "-frames:v", "1"});
  } else {
    // Takes the frame a tenth of the way in, but at least one second: 5400000 ms gives 540, while
    // 7000 ms or an unknown length of 0 gives 1.
    int64_t seek = std::max<int64_t>(durationMs / 1000 / 10, 1);
    args.insert(args.end(), {"-ss", std::to_string(seek)});
    toolrun::AppendInput(args, toolrun::InputKind::Media, input);
    args.insert(args.end(), {"-frames:v", "1", "-vf", "scale=640:-2"});
  }
  appendStillOutput(args, outPath);
  toolrun::ToolOutput out = runner.RunEnv(ctx.WithTimeout(posterLimit), lowPriority, true, std::nullopt, ffmpeg, args);
  if (!out.err) return settleStill(outPath);
  // No half-written image may stay under the final name.
  removeFile(outPath);
  return base::Fail(withOutput(out.err->Wrap(fmt::format("ffmpeg poster {}", input)), out.output));
}

base::Result<void> ExtractChapterFrame(const toolrun::Runner& runner, const toolrun::ToolContext& ctx,
                                       std::string_view ffmpeg, std::string_view input, int64_t offsetMs, int width,
                                       bool lowPriority, std::string_view outPath) {
  if (auto r = makeParent(outPath); !r) return r;
  offsetMs = std::max<int64_t>(offsetMs, 0);
  std::vector<std::string> args{"-nostdin", "-hide_banner", "-v", "error", "-y", "-ss", SecondsText(offsetMs)};
  toolrun::AppendInput(args, toolrun::InputKind::Media, input);
  // The capital V leaves out attached pictures, so cover art is never taken for the chapter's
  // frame. A height of -2 keeps the aspect ratio and rounds to an even number.
  args.insert(args.end(), {"-map", "0:V:0", "-frames:v", "1", "-vf", fmt::format("scale={}:-2", width), "-q:v", "3"});
  appendStillOutput(args, outPath);
  toolrun::ToolContext runCtx = ctx.WithTimeout(chapterFrameLimit);
  toolrun::ToolOutput out = runner.RunEnv(runCtx, lowPriority, true, std::nullopt, ffmpeg, args);
  if (out.err) {
    removeFile(outPath);
    // Cancellation and the time limit come back as the context's error, so that the caller can
    // tell them from a failure of ffmpeg.
    if (runCtx.Ctx().Done()) return base::Fail(runCtx.Ctx().Err());
    return base::Fail(withOutput(out.err->Wrap(fmt::format("ffmpeg chapter frame {}@{}", input, offsetMs)),
                                 toolrun::Tail(out.output, tailBytes)));
  }
  // ffmpeg can exit with success and write no frame, for instance when the offset lies past the
  // end of the video.
  if (!fileHasBytes(outPath)) {
    removeFile(outPath);
    return base::Fail(fmt::format("ffmpeg chapter frame {}@{}: no image written ({})", input, offsetMs,
                                  toolrun::Tail(out.output, tailBytes)));
  }
  return settleStill(outPath);
}

base::Result<std::vector<BlackFrame>> BlackFrames(const toolrun::Runner& runner, const toolrun::ToolContext& ctx,
                                                  std::string_view ffmpeg, std::string_view input, int64_t startMs,
                                                  int64_t lengthMs, bool keyframesOnly, bool lowPriority) {
  // The filter reports through ffmpeg's log at info level; at "error", as used for the stills,
  // there would be nothing to parse.
  std::vector<std::string> args{"-nostdin", "-hide_banner", "-v", "info", "-nostats"};
  // This is a decoder option and must precede the input. Decoding keyframes alone is much faster,
  // but gives fewer and wider spaced frames.
  if (keyframesOnly) args.insert(args.end(), {"-skip_frame", "nokey"});
  args.insert(args.end(), {"-ss", SecondsText(startMs)});
  toolrun::AppendInput(args, toolrun::InputKind::Media, input);
  // An amount of 0 reports every decoded frame with its black percentage, not just the dark ones.
  args.insert(args.end(), {"-t", SecondsText(lengthMs), "-map", "0:V:0", "-an", "-sn", "-dn", "-vf",
                           "blackframe=amount=0:threshold=28", "-f", "null", "-"});
  toolrun::ToolContext runCtx = ctx.WithTimeout(blackFramesLimit);
  toolrun::ToolOutput out = runner.RunEnv(runCtx, lowPriority, true, std::nullopt, ffmpeg, args);
  if (out.err) {
    if (runCtx.Ctx().Done()) return base::Fail(runCtx.Ctx().Err());
    return base::Fail(
        withOutput(out.err->Wrap(fmt::format("ffmpeg blackframe {}", input)), toolrun::Tail(out.output, tailBytes)));
  }
  // Seeking before the input makes ffmpeg count time from the window's start, so the start is
  // added back: t:2.5 in a window from 600 s becomes 602.5.
  return parseBlackFrames(out.output, static_cast<double>(startMs) / 1000.0);
}

std::vector<BlackFrame> parseBlackFrames(std::string_view output, double windowStartSec) {
  // The picture type is optional; a line without it still counts, but its frame is not marked as a
  // keyframe.
  static const RE2 line(
      R"(^\[Parsed_blackframe_\d+ @ [^\]]+\] frame:(\d+) pblack:(\d+) pts:-?\d+ t:([0-9.]+)(?: type:(\w))?)");
  std::vector<BlackFrame> frames;
  constexpr std::size_t maxLine = 1 << 20;
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view l = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.size() > maxLine) continue;
    re2::StringPiece frame, pblack, t, type;
    if (!RE2::PartialMatch(re2::StringPiece(l.data(), l.size()), line, &frame, &pblack, &t, &type)) continue;
    int64_t pb = 0;
    if (auto [p, ec] = std::from_chars(pblack.data(), pblack.data() + pblack.size(), pb); ec != std::errc()) continue;
    double secs = 0;
    // The pattern admits text such as "1.2.3", of which only "1.2" would be read, so the number
    // must end where the text does.
    if (auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), secs);
        ec != std::errc() || p != t.data() + t.size()) {
      continue;
    }
    frames.push_back({secs + windowStartSec, pb, type == "I"});
  }
  // Frames with equal times keep the order in which ffmpeg printed them.
  std::stable_sort(frames.begin(), frames.end(), [](const BlackFrame& a, const BlackFrame& b) { return a.T < b.T; });
  return frames;
}

// Expects frames in ascending time. Times 0, 1, 2 and 10 have gaps 1, 1 and 8 and give 1, so one
// long hole does not distort the result as a mean would. With an even number of gaps the upper
// middle one is taken: 1 and 3 give 3.
double MedianGap(const std::vector<BlackFrame>& frames) {
  if (frames.size() < 2) return 0;
  std::vector<double> gaps;
  gaps.reserve(frames.size() - 1);
  for (std::size_t i = 1; i < frames.size(); ++i) gaps.push_back(frames[i].T - frames[i - 1].T);
  std::sort(gaps.begin(), gaps.end());
  return gaps[gaps.size() / 2];
}

}  // namespace orvo::analyze
