#include "sysmon/key_rates.h"

namespace orvo::sysmon {

namespace {

constexpr int64_t RateSeconds = 5;
constexpr int64_t IdleSeconds = 60;

}  // namespace

void KeyRates::Add(std::string_view key, int64_t n, int64_t unixSec) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) it = keys_.emplace(std::string(key), Counter{}).first;
  Counter& c = it->second;
  auto s = static_cast<std::size_t>(unixSec % Slots);
  if (c.stamp[s] != unixSec) {
    c.stamp[s] = unixSec;
    c.secs[s] = 0;
  }
  c.secs[s] += n;
  c.lastSeen = unixSec;
}

int64_t KeyRates::Rate(std::string_view key, int64_t unixSec) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return 0;
  int64_t sum = 0;
  for (int s = 0; s < Slots; ++s) {
    int64_t t = it->second.stamp[s];
    if (t >= unixSec - RateSeconds && t <= unixSec - 1) sum += it->second.secs[s];
  }
  return sum / RateSeconds;
}

void KeyRates::EvictIdle(int64_t unixSec) {
  std::lock_guard lock(mu_);
  std::erase_if(keys_, [&](const auto& kv) { return kv.second.lastSeen < unixSec - IdleSeconds; });
}

std::size_t KeyRates::Size() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

}  // namespace orvo::sysmon
