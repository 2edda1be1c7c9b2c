/*
 * Counts bytes per key in a ring of one-second slots, each stamped with the second it belongs to,
 * so stale counts are ignored on reading and reset on reuse. The table lock is always taken before
 * a counter's own lock.
 */
#include "sysmon/key_rates.h"

namespace orvo::sysmon {

namespace {

constexpr int64_t RateSeconds = 5;
constexpr int64_t IdleSeconds = 60;

}  // namespace

void KeyRates::add(Counter& c, int64_t n, int64_t unixSec) {
  std::lock_guard lock(c.mu);
  auto s = static_cast<std::size_t>(unixSec % Slots);
  // Seconds 100 and 112 both use slot 4; a different stamp means the count is left over from an
  // earlier round.
  if (c.stamp[s] != unixSec) {
    c.stamp[s] = unixSec;
    c.secs[s] = 0;
  }
  c.secs[s] += n;
  c.lastSeen = unixSec;
}

void KeyRates::Add(std::string_view key, int64_t n, int64_t unixSec) {
  {
    std::shared_lock shared(mu_);
    if (auto it = keys_.find(key); it != keys_.end()) return add(it->second, n, unixSec);
  }
  std::unique_lock exclusive(mu_);
  // Looked up again because another thread may have added the key between the two locks.
  auto it = keys_.find(key);
  if (it == keys_.end()) it = keys_.try_emplace(std::string(key)).first;
  add(it->second, n, unixSec);
}

int64_t KeyRates::Rate(std::string_view key, int64_t unixSec) const {
  std::shared_lock shared(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return 0;
  const Counter& c = it->second;
  std::lock_guard lock(c.mu);
  int64_t sum = 0;
  for (int s = 0; s < Slots; ++s) {
    int64_t t = c.stamp[s];
    // At second 100 this sums 95 to 99; second 100 is still filling.
    if (t >= unixSec - RateSeconds && t <= unixSec - 1) sum += c.secs[s];
  }
  return sum / RateSeconds;
}

void KeyRates::EvictIdle(int64_t unixSec) {
  std::unique_lock exclusive(mu_);
  std::erase_if(keys_, [&](const auto& kv) {
    std::lock_guard lock(kv.second.mu);
    return kv.second.lastSeen < unixSec - IdleSeconds;
  });
}

std::size_t KeyRates::Size() const {
  std::shared_lock shared(mu_);
  return keys_.size();
}

}  // namespace orvo::sysmon
