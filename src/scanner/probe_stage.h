// The labels and counts of the probe stage, shared with its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "analyze/probe.h"
#include "store/analysis_planning.h"
#include "store/probe_job.h"

namespace orvo::scanner {

// "Show S01E05" for an episode, else "Title (1999)" or the bare title.
std::string displayTitleOf(const store::ProbeJob& job);

// The analysis reference of a probed part; season and episode facts only for an episode.
store::PartRef partRefOf(int64_t libraryID, const store::ProbeJob& job);

// The one-line "[MI]" summary of a probe result.
std::string mediaInfoLine(const analyze::Result& res, const store::ProbeJob& job);

// Probe workers: 1 at low priority, else the CPUs, at most 8 and at most one per job.
int probeWorkers(bool lowPriority, std::size_t jobs, unsigned cpus);

}  // namespace orvo::scanner
