// The now-playing registry as the run command builds it, and its sweeper task.
#pragma once

#include "base/tasks.h"

namespace orvo::cmd {

struct Playback;

// Builds the registry; the API server is handed it afterwards.
void buildNowPlaying(Playback& p);
// Starts the sweeper of silent and long-paused entries, once the API server has set its hooks.
void startNowPlayingSweeper(Playback& p, base::Tasks& tasks);

}  // namespace orvo::cmd
