/*
 * Builds the now-playing registry and runs its loop as a task, which needs the registry built
 * first.
 */
#include "main/now_playing.h"

#include "main/playback.h"

namespace orvo::cmd {

void buildNowPlaying(Playback& p) { p.nowPlaying.emplace(); }

void startNowPlayingSweeper(Playback& p, base::Tasks& tasks) {
  tasks.Spawn("now-playing sweeper", [&p](const base::Context& ctx, base::TaskState&) { p.nowPlaying->Run(ctx); });
}

}  // namespace orvo::cmd
