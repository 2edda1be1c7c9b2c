// hwprobe [--ffmpeg PATH] [--root DIR]: runs the transcoder's start-up probes, with the device
// folders read under DIR, and prints its capability report with the preferences at their
// defaults and the transcode folder a server on the same data directory and environment would use.
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "commands.h"
#include "config/config.h"
#include "json_io.h"
#include "toolrun/process.h"
#include "toolrun/runner.h"
#include "transcode/manager.h"

namespace orvo::devtool {

namespace {

constexpr std::string_view Usage = "hwprobe [--ffmpeg PATH] [--root DIR]";

// Every preference at the default its caller gives.
class DefaultPrefs : public prefs::Reader {
 public:
  bool Bool(const base::Context&, std::string_view, bool def) const override { return def; }
  int64_t Int(const base::Context&, std::string_view, int64_t def) const override { return def; }
  std::string Str(const base::Context&, std::string_view, std::string_view def) const override {
    return std::string(def);
  }
};

}  // namespace

int runHWProbe(int argc, char** argv) {
  std::string ffmpeg, root;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if ((a == "--ffmpeg" || a == "--root") && i + 1 < argc) (a == "--ffmpeg" ? ffmpeg : root) = argv[++i];
    else return PrintUsage(Usage);
  }
  auto dataDir = config::DefaultDataDir();
  if (!dataDir) return PrintError(dataDir.error().Message());
  auto cfg = config::Inspect(*dataDir);
  if (!cfg) return PrintError(cfg.error().Message());
  if (ffmpeg.empty()) ffmpeg = (*cfg)->media.ffmpegPath;
  if (ffmpeg.empty()) ffmpeg = toolrun::LookPath("ffmpeg").value_or("ffmpeg");
  toolrun::Spawner spawner;
  toolrun::Runner tools(spawner, std::nullopt);
  DefaultPrefs prefs;
  transcode::Manager m({.Ffmpeg = ffmpeg,
                        .TempDir = (*cfg)->TranscodeDir(),
                        .Prefs = prefs,
                        .Log = base::DefaultLogger(),
                        .Tools = tools});
  base::Context ctx;
  m.ProbeFilters(ctx);
  m.ProbeHW(ctx, root);
  return PrintJSON(transcode::CapabilitiesJSON(m.Capabilities(ctx)));
}

}  // namespace orvo::devtool
