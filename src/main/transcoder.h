// The transcoder as the run command builds it: the probes of ffmpeg and the hardware early in
// the start-up, the manager over their result once the store and the bus stand.
#pragma once

#include "base/tasks.h"

namespace orvo::cmd {

struct Foundation;
struct Playback;

// Finds the media tools and starts the transcoder's probes of ffmpeg and the hardware, which the
// rest of the start-up overlaps; startTranscoder takes their result.
void startProbes(Foundation& f);

// Builds the transcode manager with what the start-up probes found (ffmpeg's features, then the
// hardware devices), sweeps leftover session folders and starts its loop. Never fails: what does
// not work is left out, with a log line.
void startTranscoder(Foundation& f, Playback& p, base::Tasks& tasks);

}  // namespace orvo::cmd
