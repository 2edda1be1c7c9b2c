// Bytes per stream key over the last seconds: twelve one-second slots per key that expire by
// themselves, so no key needs a timer; idle keys are removed by an occasional pass. Every media
// write accounts its bytes here, so a known key costs a shared lock of the table and the key's
// own lock, and writers of different streams do not wait for each other.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvo::sysmon {

class KeyRates {
 public:
  // Adds n bytes (n > 0) to the key's slot of unixSec.
  void Add(std::string_view key, int64_t n, int64_t unixSec);
  // Bytes per second over the five whole seconds before unixSec; 0 for an unknown key.
  int64_t Rate(std::string_view key, int64_t unixSec) const;
  // Removes every key that received nothing for more than 60 s before unixSec.
  void EvictIdle(int64_t unixSec);
  std::size_t Size() const;

 private:
  static constexpr int Slots = 12;
  struct Counter {
    mutable std::mutex mu;  // guards the fields below
    std::array<int64_t, Slots> secs{};
    std::array<int64_t, Slots> stamp{};
    int64_t lastSeen = 0;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  static void add(Counter& c, int64_t n, int64_t unixSec);

  mutable std::shared_mutex mu_;  // exclusive only to add or remove keys
  std::unordered_map<std::string, Counter, Hash, std::equal_to<>> keys_;
};

}  // namespace orvo::sysmon
