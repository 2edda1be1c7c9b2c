// cues FILE [--video-index N] [--duration-ms D]: prints
// {"keyframesMs": [...], "grid": null | {"boundsMs": [...], "durationMs": D}}, the grid only
// with --duration-ms (null when the keyframes give none).
#include <boost/json.hpp>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "commands.h"
#include "json_io.h"
#include "transcode/mkv_cues.h"
#include "transcode/segment_grid.h"

namespace orvo::devtool {
namespace {

constexpr std::string_view kUsage = "cues FILE [--video-index N] [--duration-ms D]";

// Takes s only if all of it is one decimal number: from_chars has to stop exactly at the end, so
// "12x" and "" give nullopt, as does a value outside int64_t. A leading minus is accepted, a
// leading plus is not.
std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

boost::json::array toArray(const std::vector<int64_t>& v) { return boost::json::array(v.begin(), v.end()); }

}  // namespace

int runCues(int argc, char** argv) {
  std::string file;
  int64_t videoIndex = 0;
  std::optional<int64_t> durationMs;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // An option given last, with no value after it, fails this test and, because it starts with
    // "--", the next one too, so it ends in the usage message.
    if ((arg == "--video-index" || arg == "--duration-ms") && i + 1 < argc) {
      auto v = parseInt(argv[++i]);
      // The bounds make the later int(videoIndex) lossless; -1 is the lowest index let through.
      // Below, durationMs is emplaced only when its own branch is taken, so --video-index alone
      // does not ask for a grid.
      if (!v || (arg == "--video-index" && (*v < -1 || *v > INT32_MAX))) return PrintUsage(kUsage);
      (arg == "--video-index" ? videoIndex : durationMs.emplace()) = *v;
    } else if (file.empty() && !arg.starts_with("--")) {
      file = arg;
    } else {
      return PrintUsage(kUsage);
    }
  }
  if (file.empty()) return PrintUsage(kUsage);

  auto cues = transcode::ReadMKVCues(file, int(videoIndex));
  if (!cues) return PrintError(cues.error().Message());
  boost::json::value grid = nullptr;
  if (durationMs) {
    if (auto g = transcode::BuildCopyGrid(*cues, *durationMs))
      grid = boost::json::object{{"boundsMs", toArray(g->BoundsMs)}, {"durationMs", g->DurationMs}};
  }
  return PrintJSON(boost::json::object{{"keyframesMs", toArray(*cues)}, {"grid", std::move(grid)}});
}

}  // namespace orvo::devtool
