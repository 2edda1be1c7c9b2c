#include "main/transcoder.h"

#include "base/paths.h"
#include "main/foundation.h"
#include "main/playback.h"
#include "store/library.h"

namespace orvo::cmd {

void startProbes(Foundation& f) {
  f.ffprobePath = ffTool(f.cfg->media.ffprobePath, "ffprobe");
  f.ffmpegPath = ffTool(f.cfg->media.ffmpegPath, "ffmpeg");
  f.probes.emplace(f.runCtx, *f.tools, f.ffmpegPath, *f.transcoderLog,
                   base::JoinPath(f.cfg->CacheDir(), "ffmpeg-inventory.json"));
}

void startTranscoder(Foundation& f, Playback& p, base::Tasks& tasks) {
  p.transcoder.emplace(transcode::ManagerOptions{.Ffmpeg = f.ffmpegPath,
                                                 .TempDir = f.cfg->TranscodeDir(),
                                                 .Bus = f.bus.get(),
                                                 .Prefs = *f.prefs,
                                                 .Log = *f.transcoderLog,
                                                 .Tools = *f.tools});
  transcode::Manager& tm = *p.transcoder;
  tm.DataDir = f.cfg->dataDir;
  tm.LibraryRoots = [&st = *f.st](const base::Context& ctx) {
    std::vector<std::string> roots;
    if (auto libs = st.Libraries(ctx))
      for (const auto& lib : *libs) roots.insert(roots.end(), lib.Locations.begin(), lib.Locations.end());
    return roots;
  };
  tm.Adopt(f.probes->Take());
  f.probes.reset();
  // An inventory taken from the cache is checked against ffmpeg beside the running server
  // (startBackground).
  tm.SweepOrphans();
  // The loop stops every session when the run context ends, and the tasks end before the
  // databases close.
  tasks.Spawn("transcode manager", [&tm](const base::Context& ctx, base::TaskState&) { tm.Run(ctx); });
}

}  // namespace orvo::cmd
