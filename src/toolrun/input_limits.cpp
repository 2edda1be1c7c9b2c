#include "toolrun/input_limits.h"

#include <fmt/format.h>

#include <algorithm>

namespace orvo::toolrun {

namespace {

// Demuxers that read their input alone. Matroska stands for WebM too, mov for MP4, M4V and 3GP,
// mpegts for M2TS; the audio containers keep an audio-only part playing.
constexpr std::string_view MediaDemuxers = "matroska,mov,avi,mpegts,mpeg,flv,asf,ogg,rm,wav,mp3,flac";
// The text subtitle formats of sidecars and downloads: SubRip, ASS and SSA, WebVTT, MicroDVD,
// SAMI, SubViewer 1 and 2, MPSub, VPlayer (which reads TMPlayer files too), MPL2, JACOsub, PJS,
// RealText, Spruce STL and AQTitle. (Image subtitles are never handed to a tool: VobSub's index
// names a second file.)
constexpr std::string_view SubtitleDemuxers =
    "srt,ass,webvtt,microdvd,sami,subviewer1,subviewer,mpsub,vplayer,mpl2,jacosub,pjs,realtext,stl,aqtitle";

constexpr std::string_view Refusal = "] Format not on whitelist";

std::vector<std::string> limits(InputKind kind, std::string_view protocols) {
  return {"-format_whitelist", std::string(kind == InputKind::Media ? MediaDemuxers : SubtitleDemuxers),
          "-protocol_whitelist", std::string(protocols)};
}

}  // namespace

std::vector<std::string> InputLimits(InputKind kind) { return limits(kind, "file"); }

void AppendInput(std::vector<std::string>& args, InputKind kind, std::string_view path) {
  std::vector<std::string> whole = InputLimits(kind);
  args.insert(args.end(), whole.begin(), whole.end());
  args.insert(args.end(), {"-i", std::string(path)});
}

void AppendInput(std::vector<std::string>& args, InputKind kind, std::string_view path, int64_t bytes) {
  std::vector<std::string> range = limits(kind, "subfile,file");
  args.insert(args.end(), range.begin(), range.end());
  // The range reader reads to the end of its file when told to end at 0.
  args.insert(args.end(), {"-i", fmt::format("subfile,,start,0,end,{},,:{}", std::max<int64_t>(bytes, 1), path)});
}

std::string RefusalText(InputKind kind, std::string_view format) {
  return std::string(format) +
         (kind == InputKind::Media ? " is not a media container" : " is not a text subtitle format");
}

std::string RefusedFormat(std::string_view errorOutput) {
  // ffmpeg begins the line with the context that logged it: "[name @ 0xaddress]".
  const std::size_t at = errorOutput.find(Refusal);
  if (at == std::string_view::npos) return "";
  const std::size_t newline = errorOutput.rfind('\n', at);
  const std::size_t open = newline == std::string_view::npos ? 0 : newline + 1;
  if (errorOutput[open] != '[') return "";
  std::string_view context = errorOutput.substr(open + 1, at - open - 1);
  const std::size_t space = context.find(" @ ");
  return space == std::string_view::npos ? "" : std::string(context.substr(0, space));
}

bool NoReaderTook(std::string_view errorOutput, std::string_view inputArg) {
  if (inputArg.empty()) return false;
  const std::string line = std::string(inputArg) + ": Invalid data found when processing input";
  for (std::size_t at = errorOutput.find(line); at != std::string_view::npos; at = errorOutput.find(line, at + 1)) {
    const bool starts = at == 0 || errorOutput[at - 1] == '\n';
    const std::size_t end = at + line.size();
    if (starts && (end == errorOutput.size() || errorOutput[end] == '\n' || errorOutput[end] == '\r')) return true;
  }
  return false;
}

}  // namespace orvo::toolrun
