#include "main/memory_rest.h"

#include <malloc.h>
#include <sys/resource.h>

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

bool grewSince(std::int64_t afterTrim, std::int64_t growth) {
  std::int64_t anon = residentAnonBytes();
  return anon < 0 || anon - afterTrim >= growth;
}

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
  std::int64_t afterTrim = 0;  // the resident heap the last trim left; the first trim is never skipped
  while (ctx.Sleep(opts.tick)) {
    bool rested = false;
    for (db::Pool* p : pools) rested = p->Rest(opts.quiet) || rested;
    auto now = processCPU();
    RestStep step = rule.Step(now - before, rested);
    if (step.trim && grewSince(afterTrim, opts.trimGrowthBytes)) {
      // The pages a cut frees only reach the heap's free lists, so the caches are cut just before
      // a trim: cut on their own, they would give nothing back and be read again.
      for (db::Pool* p : pools) p->CutCache();
      ::malloc_trim(0);
      afterTrim = residentAnonBytes();
    }
    if (step.releaseImage) releaseReadOnlyImagePages();
    before = processCPU();  // the trim's and the release's own time does not count as load
  }
}

}  // namespace orvo::cmd
