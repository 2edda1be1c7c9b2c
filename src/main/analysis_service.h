// The analysis service of the run command: built after the transcoder, whose hooks it takes,
// with the scan queue's changed parts becoming its on-add work.
#pragma once

#include <atomic>
#include <optional>
#include <vector>

#include "analysis/service.h"
#include "base/tasks.h"
#include "store/analysis_planning.h"

namespace orvo::cmd {

struct Foundation;
struct Playback;

struct AnalysisServices {
  std::optional<analysis::Service> service;
  // Set once the service stands: the scan queue, started earlier, hands it parts from then on.
  std::atomic<analysis::Service*> ready{nullptr};
};

// Builds the service with the transcoder's hooks and starts its worker.
void startAnalysis(Foundation& f, Playback& p, base::Tasks& tasks);

// The scan queue's changed parts, queued for the kinds that run on new media.
void analysisOnPartsChanged(const Foundation& f, AnalysisServices& a, const std::vector<store::PartRef>& parts);

}  // namespace orvo::cmd
