/*
 * Turns an open-file limit into connection budgets: held comes first, served is cut from it, and
 * the remaining fields follow from those two.
 */
#include "listener/front_limits.h"

#include <sys/resource.h>

#include <algorithm>

#include "listener/chan_listener.h"

namespace orvo::listener {

FrontLimits FrontLimitsFor(std::size_t openFileLimit) {
  constexpr std::size_t ownFiles = 128, fewest = 64, most = 8192, mostServed = 4096;
  FrontLimits l;
  // Comparing before subtracting keeps the unsigned value from wrapping below zero; a limit of
  // 1024 gives 256 - 128 = 128 held, so 64 served.
  l.held = std::clamp(openFileLimit / 4 > ownFiles ? openFileLimit / 4 - ownFiles : 0, fewest, most);
  l.served = std::min(l.held / 2, mostServed);
  l.routing = l.held - l.served - (ChanListener::Capacity + 1);
  l.perAddress = std::max<std::size_t>(l.served / 16, 1);
  l.loopbackReserve = std::max<std::size_t>(l.served / 64, 4);
  return l;
}

std::size_t OpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur == RLIM_INFINITY) return std::size_t(1) << 20;
  return std::size_t(lim.rlim_cur);
}

}  // namespace orvo::listener
