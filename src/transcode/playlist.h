// The two HLS playlists of a session, built afresh for every request: the master playlist with
// its one variant, and the variant's media playlist of the whole source. Every URI is relative
// and carries the player's token again, so later requests authenticate the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "decision/decide.h"
#include "transcode/segment_grid.h"

namespace orvo::transcode {

// The master playlist of a session's plan, naming "v0/index.m3u8".
std::string Master(const decision::Plan& plan, std::string_view token);

// The VOD media playlist: "init.mp4" and "seg-<n>.m4s" from 0, cut by the grid when there is
// one, else into segSec-second segments of the duration.
std::string Variant(const SegmentGrid* grid, int64_t durationMs, int segSec, bool copy, std::string_view token);

}  // namespace orvo::transcode
