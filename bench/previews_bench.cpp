// The preview-sheet run of the analysis job (the job's sheet geometry, progress from showinfo)
// on a generated 10-minute 1080p clip, beside bare ffmpeg running the same key-frame-only command
// and the same command decoding every frame. Goal: the job within 1.1x of bare ffmpeg.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "analyze/tiles.h"
#include "toolrun/runner.h"

namespace fs = std::filesystem;
using namespace orvo;

namespace {

const analyze::TileSpec jobSpec{10000, 320, 10, 10, 4};

struct Fixture {
  toolrun::Spawner spawner;
  toolrun::Runner runner{spawner, base::Logger(base::NewStderrHandler({}))};
  fs::path dir;
  std::string clip;
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "orvo-previews-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    clip = (dir / "clip.mkv").string();
    // Ten minutes of 1080p at 25 fps with a key frame every 10 s, as encoders commonly leave it.
    auto made = runner.Run(
        base::Context(), false, "ffmpeg",
        {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=600", "-c:v",
         "libx264", "-preset", "ultrafast", "-g", "250", clip});
    if (made.err) {
      std::fprintf(stderr, "making the clip failed: %s\n", made.err->Message().c_str());
      std::abort();
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The sheet command of the job, as ffmpeg is run for it.
  std::vector<std::string> command(bool keyframesOnly, const std::string& out) const {
    std::vector<std::string> args{"-nostdin", "-hide_banner", "-y", "-v", "info", "-nostats"};
    if (keyframesOnly) args.insert(args.end(), {"-skip_frame", "nokey"});
    args.insert(args.end(), {"-i",
                             clip,
                             "-map",
                             "0:V:0",
                             "-an",
                             "-sn",
                             "-dn",
                             "-vf",
                             "fps=1000/10000,scale=320:-2,showinfo,tile=10x10",
                             "-fps_mode",
                             "passthrough",
                             "-c:v",
                             "mjpeg",
                             "-q:v",
                             "4",
                             "-f",
                             "image2",
                             "-start_number",
                             "0",
                             out + "/tile-%d.jpg"});
    return args;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PreviewJobSheets(benchmark::State& state) {
  Fixture& f = fixture();
  std::string out = (f.dir / "job").string();
  int thumbnails = 0;
  for (auto _ : state) {
    fs::remove_all(out);
    auto n = analyze::GenerateTiles(f.runner, base::Context(), "ffmpeg", f.clip, 600000, out, std::nullopt, jobSpec,
                                    false, [&](double) { ++thumbnails; });
    if (!n || *n != 1) state.SkipWithError("the sheet run failed");
  }
  state.counters["thumbnails"] = double(thumbnails) / double(state.iterations());
}

void bareFfmpeg(benchmark::State& state, bool keyframesOnly) {
  Fixture& f = fixture();
  std::string out = (f.dir / (keyframesOnly ? "bare" : "full")).string();
  fs::create_directories(out);
  auto args = f.command(keyframesOnly, out);
  for (auto _ : state) {
    auto r = f.runner.Run(base::Context(), false, "ffmpeg", args);
    if (r.err) state.SkipWithError("ffmpeg failed");
  }
}

void BM_BareFfmpegKeyframes(benchmark::State& state) { bareFfmpeg(state, true); }
void BM_BareFfmpegFullDecode(benchmark::State& state) { bareFfmpeg(state, false); }

}  // namespace

BENCHMARK(BM_PreviewJobSheets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_BareFfmpegKeyframes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_BareFfmpegFullDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
