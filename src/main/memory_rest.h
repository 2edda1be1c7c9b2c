// Giving memory back while the server rests. Under load the allocator keeps what it freed (a
// high trim threshold), so requests do not hand pages back and fault them in again one reply
// after another; once the load is over, the database pools close their spare connections, the
// free heap goes back to the system (the one connection each pool keeps first cutting its page
// cache to the pages it used last) and the pages of code and constants the start or the load ran
// through are unmapped. What the first request after a pause reads again stays: those cached
// pages and the item trees the store keeps of the pages read last (a bounded number).
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "base/context.h"
#include "db/db.h"

namespace orvo::cmd {

// Before any thread starts: free heap up to trimKeepBytes stays with the process after a free,
// and blocks below mmapBytes come from the heap rather than a mapping of their own each time.
void keepFreedHeapUnderLoad();

struct RestOptions {
  std::chrono::milliseconds tick = std::chrono::seconds(10);
  // A pool's idle connection rests once it was given back this long ago.
  std::chrono::milliseconds quiet = std::chrono::seconds(20);
  // The process rests while it used less processor time than this per tick.
  std::chrono::milliseconds idleCPU = std::chrono::milliseconds(100);
  // A trim hands the heap back only once it holds this much more than after the last one: the
  // few MiB that the requests of a pause use again stay, since faulting them back in is most of
  // what the first request after the pause would pay (a fault is dear in a virtual machine).
  std::int64_t trimGrowthBytes = std::int64_t(8) << 20;
};

// What one tick calls for.
struct RestStep {
  bool trim = false;          // trim the heap
  bool releaseImage = false;  // unmap the read-only pages of the program and its libraries
};

// Decides, tick by tick: a trim after a pool rested, or after a tick of little processor time
// that followed busier ones; the pages of code go at the first quiet tick after the start and
// after each busier tick, so a trickle of requests does not fault the same code in again and
// again. Pure, so the rule is tested apart from the clock.
class RestRule {
 public:
  explicit RestRule(std::chrono::nanoseconds idleCPU) : idleCPU_(idleCPU) {}
  // cpuUsed: the process's processor time during the tick; poolRested: some pool gave back.
  RestStep Step(std::chrono::nanoseconds cpuUsed, bool poolRested);

 private:
  std::chrono::nanoseconds idleCPU_;
  bool busySinceTrim_ = false;
  bool codeRanSinceRelease_ = true;  // the start's own
};

// Task body: every tick until ctx ends, lets the pools rest, trims the heap when it grew by
// trimGrowthBytes since its last trim, in resident memory or in the free bytes it holds (cutting
// the pools' kept caches just before), and unmaps the read-only pages of the program and its
// libraries when due.
void giveBackMemoryAtRest(const base::Context& ctx, const std::vector<db::Pool*>& pools, RestOptions opts = {});

}  // namespace orvo::cmd
