// The API server as the run command builds it from the objects it owns.
#pragma once

#include <cstdint>
#include <memory>

#include "api/server.h"

namespace orvo::cmd {

struct RunServer;

// The API server over the run command's objects; built after the network runtime, before the
// HTTP server that serves its handler.
std::unique_ptr<api::Server> buildAPIServer(RunServer& s, int64_t startedAtMs);

}  // namespace orvo::cmd
