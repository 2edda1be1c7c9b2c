// The maintenance runner as the run command builds and starts it, over the scan queue and its
// metadata refresher.
#pragma once

namespace orvo::cmd {

struct RunServer;

// Builds the runner with the data directory's paths and starts its scheduler as a task of the
// run. The media analysis service reaches it through setAnalysis once the run command has one.
void startMaintenance(RunServer& s);

}  // namespace orvo::cmd
