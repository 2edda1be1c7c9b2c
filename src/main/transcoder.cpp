#include "main/run_server.h"

namespace orvo::cmd {

void RunServer::startTranscoder() {
  prefs.emplace(*st);
  transcoder.emplace(ffmpegPath, cfg->TranscodeDir(), bus.get(), *prefs, *transcoderLog, *tools);
  transcoder->DataDir = cfg->dataDir;
  transcoder->LibraryRoots = [this](const base::Context& ctx) {
    std::vector<std::string> roots;
    if (auto libs = st->Libraries(ctx))
      for (const auto& lib : *libs) roots.insert(roots.end(), lib.Locations.begin(), lib.Locations.end());
    return roots;
  };
  transcoder->ProbeFilters(runCtx);
  transcoder->ProbeHW(runCtx);
}

}  // namespace orvo::cmd
