// Preview sprite sheets: JPEG grids of small thumbnails taken at a fixed interval through a
// media file, from which clients show seek previews.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "toolrun/runner.h"

namespace orvo::analyze {

// The geometry of a set of sheets.
struct TileSpec {
  int64_t IntervalMs = 0;  // time between two thumbnails
  int64_t Width = 0;       // thumbnail width; the height follows the aspect ratio, rounded to even
  int64_t Cols = 0;        // thumbnails per row
  int64_t Rows = 0;        // rows per sheet
  int64_t Quality = 0;     // the JPEG encoder's "-q:v"
};

// Hardware-decode arguments for one run.
struct HWInput {
  std::vector<std::string> Global;  // device set-up, before everything else
  std::vector<std::string> Input;   // placed before "-i"
  std::string Label;                // display label, for warnings
};

// Receives the time in seconds of each thumbnail as ffmpeg takes it.
using TileProgressFunc = std::function<void(double seconds)>;

// How long a sheet run of media of this duration may take before it counts as hung: ten
// minutes plus three times the duration (software decoding of large files on a slow host
// stays well inside it); four hours when the duration is unknown (0).
base::Context::Clock::duration TilesTimeLimit(int64_t durationMs);

// How long a sheet run with a progress callback may go without taking a thumbnail before it
// counts as hung.
inline constexpr base::Context::Clock::duration TilesStallLimit = std::chrono::minutes(5);

// Writes the sheets "tile-0.jpg", "tile-1.jpg", ... of input into outDir (created when
// missing) and answers how many were written. Only key frames are decoded: a thumbnail every
// few seconds needs no frame between them. The run ends at the caller's context, at
// TilesTimeLimit(durationMs), or (with a progress callback) after TilesStallLimit without a
// thumbnail; a caller's cancellation comes back as the context's own error, the limits as
// failures. outDir is never cleaned here.
base::Result<int> GenerateTiles(const toolrun::Runner& runner, const toolrun::ToolContext& ctx, std::string_view ffmpeg,
                                std::string_view input, int64_t durationMs, std::string_view outDir,
                                const std::optional<HWInput>& hw, const TileSpec& spec, bool lowPriority,
                                const TileProgressFunc& progress);
// GenerateTiles with explicit limits in place of the one derived from the duration.
base::Result<int> GenerateTilesWithin(const toolrun::Runner& runner, const toolrun::ToolContext& ctx,
                                      std::string_view ffmpeg, std::string_view input,
                                      base::Context::Clock::duration limit, std::string_view outDir,
                                      const std::optional<HWInput>& hw, const TileSpec& spec, bool lowPriority,
                                      const TileProgressFunc& progress,
                                      base::Context::Clock::duration stall = TilesStallLimit);

// The pts_time of one of ffmpeg's showinfo frame lines; nullopt for any other line.
std::optional<double> parseShowinfoTime(std::string_view line);

// The number of sheets in dir: the length of the gapless run tile-0.jpg, tile-1.jpg, ...
base::Result<int> CountTiles(std::string_view dir);

}  // namespace orvo::analyze
