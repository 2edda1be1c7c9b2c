// The API server as the run command builds it from the objects it owns.
#pragma once

#include <cstdint>
#include <memory>

#include "api/server.h"
#include "tasks/runner.h"

namespace orvo::cmd {

struct Foundation;
struct Library;
struct Listening;
struct Network;
struct Operations;
struct Playback;

// The API server over the run command's objects; built after the network runtime, before the
// HTTP server that serves its handler.
std::unique_ptr<api::Server> buildAPIServer(Foundation& f, Library& lib, Operations& ops, tasks::Runner& maintenance,
                                            Listening& l, Playback& p, Network& n, int64_t startedAtMs);

}  // namespace orvo::cmd
