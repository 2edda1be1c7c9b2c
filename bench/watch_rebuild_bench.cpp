// Rebuilding the folder watcher's watch set over a generated tree of 20,000 folders, beside its
// bare reference on the same tree in the same run: `find -type d` (the walk) plus a loop that
// adds one inotify watch per folder (the watches). Goal: the rebuild within 1.5 times the
// reference (BM_FindTypeD + BM_BareWatchLoop).
#include <benchmark/benchmark.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "db/open.h"
#include "libwatch/watcher.h"
#include "store/library.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using namespace orvo;

// 20 genres x 10 shows x 100 seasons: 20,000 leaf folders under 210 others.
struct Tree {
  fs::path root;
  std::vector<std::string> dirs;
  Tree() {
    char tmpl[] = "/tmp/orvo-watch-tree.XXXXXX";
    root = ::mkdtemp(tmpl);
    for (int g = 0; g < 20; ++g)
      for (int s = 0; s < 10; ++s)
        for (int n = 0; n < 100; ++n)
          fs::create_directories(root / "media" / ("Genre " + std::to_string(g)) / ("Show " + std::to_string(s)) /
                                 ("Season " + std::to_string(n)));
    for (auto& e : fs::recursive_directory_iterator(root / "media"))
      if (e.is_directory()) dirs.push_back(e.path().string());
    dirs.push_back((root / "media").string());
  }
  ~Tree() { fs::remove_all(root); }
};

Tree& tree() {
  static Tree t;
  return t;
}

class NoQueue : public libwatch::Enqueuer {
 public:
  int Enqueue(int64_t, std::string_view, std::string_view) override { return 0; }
};

// From the start of the watcher to its watch set standing: one listing of the libraries, the
// walk and the watches.
void BM_RebuildWatchSet(benchmark::State& state) {
  Tree& t = tree();
  auto dbs = db::Open(t.root / "orvo.db", t.root / "stats.db");
  if (!dbs) return state.SkipWithError(dbs.error().Message().c_str());
  store::Store st(dbs->catalogue, dbs->stats);
  base::Context ctx;
  if (auto libs = st.Libraries(ctx); libs && libs->empty()) {
    store::CreateLibraryParams p;
    p.Type = "show";
    p.Title = "Shows";
    p.Locations = {(t.root / "media").string()};
    if (!st.CreateLibrary(ctx, p)) return state.SkipWithError("library");
  }
  NoQueue queue;
  for (auto _ : state) {
    libwatch::Watcher w(libwatch::Deps{&st, &queue, nullptr, base::Logger(base::NewStderrHandler({})), {}, {}});
    base::Context run = base::Context().WithCancel();
    auto start = std::chrono::steady_clock::now();
    std::jthread runner([&] { w.Run(run); });
    while (!w.Status().Enabled) std::this_thread::sleep_for(std::chrono::microseconds(50));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (w.Status().Folders != int64_t(t.dirs.size())) state.SkipWithError("not every folder watched");
    run.Cancel();
  }
  dbs->catalogue->Close();
  dbs->stats->Close();
}
BENCHMARK(BM_RebuildWatchSet)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FindTypeD(benchmark::State& state) {
  std::string cmd = "find '" + (tree().root / "media").string() + "' -type d > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("find failed");
}
BENCHMARK(BM_FindTypeD)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareWatchLoop(benchmark::State& state) {
  const auto& dirs = tree().dirs;
  for (auto _ : state) {
    int fd = ::inotify_init1(IN_CLOEXEC);
    for (const std::string& d : dirs)
      if (::inotify_add_watch(
              fd, d.c_str(), IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_ONLYDIR) <
          0)
        state.SkipWithError("inotify_add_watch");
    state.PauseTiming();
    ::close(fd);  // the watches go with it, outside the timing as in the rebuild
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BareWatchLoop)->Unit(benchmark::kMillisecond);

}  // namespace
