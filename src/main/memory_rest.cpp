#include "main/memory_rest.h"

#include <malloc.h>
#include <sys/resource.h>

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

}  // namespace

void keepFreedHeapUnderLoad() {
  ::mallopt(M_TRIM_THRESHOLD, TrimKeepBytes);
  ::mallopt(M_MMAP_THRESHOLD, MmapBytes);
}

bool RestRule::TrimDue(std::chrono::nanoseconds cpuUsed, bool poolRested) {
  bool idle = cpuUsed < idleCPU_;
  if (!idle) busySinceTrim_ = true;
  if (!poolRested && !(idle && busySinceTrim_)) return false;
  busySinceTrim_ = false;
  return true;
}

void giveBackMemoryAtRest(const base::Context& ctx, const std::vector<db::Pool*>& pools, RestOptions opts) {
  RestRule rule(opts.idleCPU);
  auto before = processCPU();
  while (ctx.Sleep(opts.tick)) {
    bool rested = false;
    for (db::Pool* p : pools) rested = p->Rest(opts.quiet) || rested;
    auto now = processCPU();
    if (rule.TrimDue(now - before, rested)) ::malloc_trim(0);
    before = processCPU();  // the trim's own time does not count as load
  }
}

}  // namespace orvo::cmd
