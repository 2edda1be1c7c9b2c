// Indexing the keyframes of a generated two-hour Matroska film (a keyframe every 2 s, H.264 and
// AAC) from its Cues, beside ffprobe listing the same keyframes from the packets. Goals: under
// 1/50 of ffprobe's time, and bytes read under twice the Cues element plus 1 MiB (the counters
// "bytesRead" and "readLimit").
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "media_fixtures.h"
#include "temp_dir.h"
#include "transcode/mkv_cues.h"

using namespace orvo;

namespace {

struct Film {
  testing::TempDir dir;
  std::string path = dir.file("film.mkv");
  Film() {
    // Two seconds encoded once, then looped by copying: 3600 keyframes in a few seconds of work.
    std::string clip = dir.file("clip.mkv");
    const std::vector<std::string> ff = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y"};
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin(), ff.begin(), ff.end());
      if (testmedia::RunCommand(args) != 0) std::abort();
    };
    run({"-f", "lavfi", "-i", "testsrc2=s=64x36:r=24:d=2", "-f", "lavfi", "-i", "sine=d=2:sample_rate=48000", "-c:v",
         "libx264", "-preset", "ultrafast", "-g", "48", "-c:a", "aac", "-shortest", clip});
    run({"-stream_loop", "3599", "-i", clip, "-c", "copy", path});
  }
};

const Film& film() {
  static Film f;
  return f;
}

// Counts the bytes the reader asks for.
class CountingReader : public transcode::ReaderAt {
 public:
  explicit CountingReader(const ReaderAt& inner) : inner_(inner) {}
  base::Result<std::size_t> ReadAt(char* buf, std::size_t n, int64_t off) const override {
    auto got = inner_.ReadAt(buf, n, off);
    if (got) bytes += *got;
    return got;
  }
  mutable std::atomic<int64_t> bytes{0};

 private:
  const ReaderAt& inner_;
};

void BM_IndexKeyframesFromCues(benchmark::State& state) {
  const Film& f = film();
  std::size_t keyframes = 0;
  for (auto _ : state) {
    auto cues = transcode::ReadMKVCues(f.path, 0);
    if (!cues) {
      state.SkipWithError(cues.error().Message().c_str());
      return;
    }
    keyframes = cues->size();
  }
  auto file = transcode::FileReaderAt::Open(f.path);
  CountingReader counting(*file);
  auto meta = transcode::parseMKVMeta(counting, *file->size());
  state.counters["keyframes"] = double(keyframes);
  state.counters["bytesRead"] = double(counting.bytes);
  state.counters["cuesBytes"] = double(meta ? meta->cuesBytes : 0);
  state.counters["readLimit"] = double(2 * (meta ? meta->cuesBytes : 0) + (1 << 20));
  state.counters["fileBytes"] = double(std::filesystem::file_size(f.path));
}

void BM_FfprobeListsKeyframes(benchmark::State& state) {
  const Film& f = film();
  std::size_t keyframes = 0;
  for (auto _ : state) {
    auto out = testmedia::CommandOutput({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                         "packet=pts_time,flags", "-of", "csv=p=0", f.path});
    if (!out) {
      state.SkipWithError("ffprobe failed");
      return;
    }
    keyframes = 0;
    for (std::size_t at = 0; (at = out->find(",K", at)) != std::string::npos; ++at) ++keyframes;
  }
  state.counters["keyframes"] = double(keyframes);
}

}  // namespace

BENCHMARK(BM_IndexKeyframesFromCues)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FfprobeListsKeyframes)->Unit(benchmark::kMillisecond)->Iterations(3);
