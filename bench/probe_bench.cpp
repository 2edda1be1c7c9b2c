// Probing 100 generated files through the tool runner, beside ffprobe run on the same files
// from a shell loop (xargs) with the same parallelism. The goal: the server's overhead (spawn,
// pipes, job log, JSON reading) stays under 10 % of the tool's own time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "analyze/probe.h"

namespace fs = std::filesystem;
using namespace orvo;

namespace {

constexpr int fileCount = 100;

// 100 copies of the generated H.264 + AAC file in a temporary folder, removed at exit.
struct Files {
  fs::path dir;
  std::vector<std::string> paths;
  fs::path list;  // one path per line, for xargs
  Files(const toolrun::Runner& runner) {
    std::string tmpl = (fs::temp_directory_path() / "orvo-probe-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    auto made = runner.Run(base::Context(), false, "bash",
                           {std::string(ORVO_SOURCE_DIR) + "/tools/make-test-media.sh", (dir / "set").string()});
    if (made.err) {
      std::fprintf(stderr, "make-test-media.sh: %s\n", made.err->Message().c_str());
      std::abort();
    }
    std::ofstream out(dir / "files.txt");
    for (int i = 0; i < fileCount; ++i) {
      fs::path p = dir / ("movie-" + std::to_string(i) + ".mp4");
      fs::copy_file(dir / "set" / "movie.mp4", p);
      paths.push_back(p.string());
      out << p.string() << "\n";
    }
    list = dir / "files.txt";
  }
  ~Files() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

struct Fixture {
  toolrun::Spawner spawner;
  // Job lines at DEBUG are formatted but dropped, as with the server's default INFO level.
  toolrun::Runner runner{spawner, base::Logger(base::NewStderrHandler({}))};
  Files files{runner};
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ProbeThroughRunner(benchmark::State& state) {
  Fixture& f = fixture();
  int workers = int(state.range(0));
  for (auto _ : state) {
    std::atomic<int> next{0}, failed{0};
    std::vector<std::jthread> pool;
    for (int w = 0; w < workers; ++w)
      pool.emplace_back([&] {
        for (int i; (i = next++) < fileCount;) {
          auto r = analyze::Probe(f.runner, base::Context(), "ffprobe", f.files.paths[std::size_t(i)], false);
          if (!r || r->VideoCodec != "h264") ++failed;
        }
      });
    pool.clear();
    if (failed) state.SkipWithError("a probe failed");
  }
  state.counters["files/s"] =
      benchmark::Counter(double(fileCount) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_FfprobeFromShellLoop(benchmark::State& state) {
  Fixture& f = fixture();
  std::string loop = "xargs -d '\\n' -P " + std::to_string(state.range(0)) +
                     " -n 1 ffprobe -v quiet -print_format json -show_format -show_streams -show_chapters < '" +
                     f.files.list.string() + "' > /dev/null";
  for (auto _ : state) {
    auto r = f.runner.Run(base::Context(), false, "sh", {"-c", loop});
    if (r.err) state.SkipWithError("the shell loop failed");
  }
  state.counters["files/s"] =
      benchmark::Counter(double(fileCount) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void parallelism(benchmark::internal::Benchmark* b) {
  int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  b->Arg(1);
  if (cores >= 4) b->Arg(4);
  if (cores != 1 && cores != 4) b->Arg(cores);
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
}

}  // namespace

BENCHMARK(BM_ProbeThroughRunner)->Apply(parallelism);
BENCHMARK(BM_FfprobeFromShellLoop)->Apply(parallelism);
