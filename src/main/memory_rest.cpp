#include "main/memory_rest.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "main/image_pages.h"

namespace orvo::cmd {

namespace {

constexpr int TrimKeepBytes = 64 << 20;
constexpr int MmapBytes = 4 << 20;

std::chrono::nanoseconds processCPU() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// The process's resident anonymous memory (mostly heap), in bytes; -1 when unknown.
std::int64_t residentAnonBytes() {
  auto status = base::ReadFileCapped("/proc/self/status", 64 << 10);
  if (!status) return -1;
  auto at = status->find("RssAnon:");
  if (at == std::string::npos) return -1;
  return std::strtoll(status->c_str() + at + std::strlen("RssAnon:"), nullptr, 10) * 1024;
}

// The free bytes the heap holds, given back to the system or not.
std::int64_t heapFreeBytes() { return std::int64_t(::mallinfo2().fordblks); }

// What the last trim left, against which the next one is weighed.
struct TrimMark {
  // The lowest resident anonymous memory since: memory mapped apart from the heap (long answers,
  // large buffers) that came and went meanwhile must not hide what the heap took since.
  std::int64_t anon = 0;
  // The heap's free bytes it left (not those freed while it ran): memory freed only after the trim
  // (by requests still running then, or ended with their clients) is resident, however low the
  // total fell.
  std::int64_t heapFree = 0;

  void saw(std::int64_t anonNow) {
    if (anonNow >= 0) anon = std::min(anon, anonNow);
  }
  bool grewBy(std::int64_t anonNow, std::int64_t growth) const {
    return anonNow < 0 || anonNow - anon >= growth || heapFreeBytes() - heapFree >= growth;
  }
};

}  // namespace

void keepFreedHeapUnderLoad() {
  ::mallopt(M_TRIM_THRESHOLD, TrimKeepBytes);
  ::mallopt(M_MMAP_THRESHOLD, MmapBytes);
}

RestStep RestRule::Step(std::chrono::nanoseconds cpuUsed, bool poolRested) {
  bool idle = cpuUsed < idleCPU_;
  if (!idle) busySinceTrim_ = codeRanSinceRelease_ = true;
  RestStep step{.trim = poolRested || (idle && busySinceTrim_), .releaseImage = idle && codeRanSinceRelease_};
  if (step.trim) busySinceTrim_ = false;
  if (step.releaseImage) codeRanSinceRelease_ = false;
  return step;
}

void giveBackMemoryAtRest(const base::Context& ctx, const std::vector<db::Pool*>& pools, RestOptions opts) {
  RestRule rule(opts.idleCPU);
  auto before = processCPU();
  TrimMark mark;  // zero: the first trim is never skipped
  while (ctx.Sleep(opts.tick)) {
    bool rested = false;
    for (db::Pool* p : pools) rested = p->Rest(opts.quiet) || rested;
    auto now = processCPU();
    RestStep step = rule.Step(now - before, rested);
    std::int64_t anon = residentAnonBytes();
    mark.saw(anon);
    if (step.trim && mark.grewBy(anon, opts.trimGrowthBytes)) {
      // The pages a cut frees only reach the heap's free lists, so the caches are cut just before
      // a trim: cut on their own, they would give nothing back and be read again.
      for (db::Pool* p : pools) p->CutCache();
      std::int64_t freeBefore = heapFreeBytes();
      ::malloc_trim(0);
      // The trim itself only lowers the heap's free bytes: a rise meanwhile is memory that other
      // threads freed while it ran, which counts toward the next one.
      mark = {residentAnonBytes(), std::min(freeBefore, heapFreeBytes())};
    }
    if (step.releaseImage) releaseReadOnlyImagePages();
    before = processCPU();  // the trim's and the release's own time does not count as load
  }
}

}  // namespace orvo::cmd
