// A shared pointer that one thread replaces while others read it.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace orvo::base {

// Holds shared state that readers take a reference to and a writer swaps whole. In place of
// std::atomic<std::shared_ptr>: libstdc++ 12 releases that type's internal lock with relaxed
// order after a load, so a later store is not ordered after the load's read (a data race that
// ThreadSanitizer reports). A mutex orders both; it is held only to copy or swap the pointer.
template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> value) : value_(std::move(value)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> Load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // The replaced value is released after the lock is let go.
  void Store(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    value_.swap(value);
  }
  // Puts value in and hands back the one it replaced.
  std::shared_ptr<T> Exchange(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    value_.swap(value);
    return value;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace orvo::base
