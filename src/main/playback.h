// What playback uses: the client profiles, the transcoder, the media analysis and the
// now-playing registry.
#pragma once

#include <optional>

#include "decision/registry.h"
#include "main/analysis_service.h"
#include "nowplaying/registry.h"
#include "transcode/manager.h"

namespace orvo::cmd {

struct Playback {
  std::optional<decision::Registry> profiles;
  std::optional<transcode::Manager> transcoder;
  AnalysisServices analysis;  // the analysis service, with the transcoder's hooks
  std::optional<nowplaying::Registry> nowPlaying;
};

}  // namespace orvo::cmd
