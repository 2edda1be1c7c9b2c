#include "base/paths.h"
#include "main/run_server.h"

namespace orvo::cmd {

void RunServer::startProbes() {
  ffmpegPath = ffTool(cfg->media.ffmpegPath, "ffmpeg");
  probes.emplace(runCtx, *tools, ffmpegPath, *transcoderLog, base::JoinPath(cfg->CacheDir(), "ffmpeg-inventory.json"));
}

void RunServer::startTranscoder() {
  transcoder.emplace(transcode::ManagerOptions{.Ffmpeg = ffmpegPath,
                                               .TempDir = cfg->TranscodeDir(),
                                               .Bus = bus.get(),
                                               .Prefs = *prefs,
                                               .Log = *transcoderLog,
                                               .Tools = *tools});
  transcoder->DataDir = cfg->dataDir;
  transcoder->LibraryRoots = [this](const base::Context& ctx) {
    std::vector<std::string> roots;
    if (auto libs = st->Libraries(ctx))
      for (const auto& lib : *libs) roots.insert(roots.end(), lib.Locations.begin(), lib.Locations.end());
    return roots;
  };
  transcoder->Adopt(probes->Take());
  probes.reset();
  // An inventory taken from the cache is checked against ffmpeg beside the running server
  // (startBackground).
  transcoder->SweepOrphans();
  // The loop stops every session when the run context ends, and the tasks end before the
  // databases close.
  tasks.Spawn("transcode manager", [this](const base::Context& ctx, TaskState&) { transcoder->Run(ctx); });
}

}  // namespace orvo::cmd
