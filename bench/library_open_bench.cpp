// Opening a library file through its rule, which asks whether the file is one the server keeps in
// its data directory (base::KeptFiles::Holds), on 1, 8 and 16 threads at once: with a data
// directory as the server lays it out, beside the same open with no data directory (no kept
// files to ask about), the open of a film linked in from another disk, and a bare open, fstat,
// readlink and close.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/kept_files.h"
#include "base/library_file.h"

namespace {

using namespace orvo;
namespace fs = std::filesystem;

// A data directory laid out as the server keeps it (configuration, both databases with their
// journals, identity with its TLS material, backups, the cache) and a library with one film.
struct Layout {
  Layout() {
    root = fs::temp_directory_path() / ("orvo-library-open-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path data = root / "data";
    for (const char* dir : {"identity/tls", "backups", "cache", "assets/items", "logs", "profiles"})
      fs::create_directories(data / dir);
    for (const char* file : {"config.toml", "orvo.db", "orvo.db-wal", "orvo.db-shm", "stats.db", "stats.db-wal",
                             "stats.db-shm", "identity/server.key", "identity/server-id", "identity/asset.secret",
                             "identity/tls/key.pem", "identity/tls/chain.pem", "cache/jwks.json"})
      std::ofstream(data / file) << file << "\n";
    for (int i = 0; i < 6; ++i) std::ofstream(data / "backups" / ("orvo-" + std::to_string(i) + ".db")) << i;
    fs::create_directories(root / "library/Film (2001)");
    location = (root / "library").string();
    film = (root / "library/Film (2001)/Film (2001).mkv").string();
    std::ofstream(film) << std::string(4096, 'f');
    fs::create_directories(root / "disk/Far (2002)");
    fs::create_directories(root / "library/Far (2002)");
    std::ofstream(root / "disk/Far (2002)/Far (2002).mkv") << std::string(4096, 'l');
    linked = (root / "library/Far (2002)/Far (2002).mkv").string();
    fs::create_symlink(root / "disk/Far (2002)/Far (2002).mkv", linked);
    kept = std::make_unique<base::KeptFiles>(data.string());
    // Measured as on a server that has run a while: its folders last changed over a second ago.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    struct stat st {};
    ::stat(film.c_str(), &st);
    stamp = base::FileStamp{int64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                            uint64_t(st.st_dev), uint64_t(st.st_ino)};
  }
  ~Layout() { fs::remove_all(root); }

  fs::path root;
  std::string location, film, linked;
  std::unique_ptr<base::KeptFiles> kept;
  const base::KeptFiles none{""};
  base::FileStamp stamp;
};

Layout& layout() {
  static Layout l;
  return l;
}

void openThroughRule(benchmark::State& state, const base::KeptFiles& kept) {
  Layout& l = layout();
  for (auto _ : state) {
    auto f = base::LibraryFile::Open(l.film, base::FileRule::Media(kept, {l.location}, l.stamp));
    if (!f) state.SkipWithError(f.error().Message().c_str());
    benchmark::DoNotOptimize(f);
  }
}

// A direct-play open: the rule made, the file opened and checked, kept files asked.
void BM_OpenWithDataDir(benchmark::State& state) { openThroughRule(state, *layout().kept); }
BENCHMARK(BM_OpenWithDataDir)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();

// The same open with no data directory: what it costs without asking about kept files.
void BM_OpenWithoutDataDir(benchmark::State& state) { openThroughRule(state, layout().none); }
BENCHMARK(BM_OpenWithoutDataDir)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();

// A film that is a link to its file on another disk: the link judged, then the open as above.
void BM_OpenLinked(benchmark::State& state) {
  Layout& l = layout();
  for (auto _ : state) {
    auto f = base::LibraryFile::Open(l.linked, base::FileRule::Media(*l.kept, {l.location}));
    if (!f) state.SkipWithError(f.error().Message().c_str());
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_OpenLinked)->Threads(1)->Threads(8)->UseRealTime();

// The ask alone, for the film's device and inode.
void BM_Holds(benchmark::State& state) {
  Layout& l = layout();
  for (auto _ : state) benchmark::DoNotOptimize(l.kept->Holds(l.stamp.Dev, l.stamp.Ino));
}
BENCHMARK(BM_Holds)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();

// The system calls of an open with nothing asked: open, fstat, readlink of the descriptor, close.
void BM_BareOpen(benchmark::State& state) {
  Layout& l = layout();
  for (auto _ : state) {
    int fd = ::open(l.film.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st {};
    ::fstat(fd, &st);
    std::array<char, PATH_MAX> buf{};
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    benchmark::DoNotOptimize(::readlink(link.c_str(), buf.data(), buf.size() - 1));
    ::close(fd);
  }
}
BENCHMARK(BM_BareOpen)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();

}  // namespace
