// The maintenance runner as the run command builds and starts it, over the scan queue and its
// metadata refresher.
#pragma once

#include <optional>

#include "base/tasks.h"
#include "tasks/runner.h"

namespace orvo::cmd {

struct AnalysisServices;
struct Foundation;
struct Library;

// Builds the runner with the data directory's paths and starts its scheduler as a task of the
// run. The media analysis service reaches it through setAnalysis once the run command has one.
void startMaintenance(Foundation& f, Library& lib, const AnalysisServices& analysisServices,
                      std::optional<tasks::Runner>& maintenance, base::Tasks& runTasks);

}  // namespace orvo::cmd
