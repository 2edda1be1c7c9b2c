// One mutex per part for on-demand probes: callers for the same part take turns, and a part's
// entry goes as soon as no caller holds or waits for it, so the map only holds parts in use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace orvo::scanner {

class PartLocks {
  struct Entry {
    std::mutex mu;
    int users = 0;  // holders and waiters
  };

 public:
  // Holds one part's mutex for as long as it lives.
  class Held {
   public:
    Held(PartLocks& locks, int64_t partID) : locks_(locks), partID_(partID), entry_(locks.enter(partID)) {
      entry_.mu.lock();
    }
    ~Held() {
      entry_.mu.unlock();
      locks_.leave(partID_);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    PartLocks& locks_;
    int64_t partID_;
    Entry& entry_;
  };

  // The parts that someone holds or waits for.
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  Entry& enter(int64_t partID) {
    std::lock_guard lock(mu_);
    Entry& e = entries_[partID];  // an unordered_map keeps its elements in place
    ++e.users;
    return e;
  }
  void leave(int64_t partID) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(partID);
    if (--it->second.users == 0) entries_.erase(it);
  }

  mutable std::mutex mu_;
  std::unordered_map<int64_t, Entry> entries_;
};

}  // namespace orvo::scanner
