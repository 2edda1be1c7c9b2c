#include "main/now_playing.h"

#include "main/run_server.h"

namespace orvo::cmd {

void buildNowPlaying(RunServer& s) { s.nowPlaying.emplace(); }

void startNowPlayingSweeper(RunServer& s) {
  s.tasks.Spawn("now-playing sweeper", [&s](const base::Context& ctx, TaskState&) { s.nowPlaying->Run(ctx); });
}

}  // namespace orvo::cmd
