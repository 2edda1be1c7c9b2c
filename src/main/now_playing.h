// The now-playing registry as the run command builds it, and its sweeper task.
#pragma once

namespace orvo::cmd {

struct RunServer;

// Builds the registry; the API server is handed it afterwards.
void buildNowPlaying(RunServer& s);
// Starts the sweeper of silent and long-paused entries, once the API server has set its hooks.
void startNowPlayingSweeper(RunServer& s);

}  // namespace orvo::cmd
