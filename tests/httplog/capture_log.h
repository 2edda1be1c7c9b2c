// A log handler that keeps every record, for checking log lines.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/log.h"

namespace orvo::httplog::testing {

// Stores records at any level under a mutex, so threads may log while a test reads. Derived
// loggers share this one list; their attributes and group names are dropped.
class CaptureLog : public base::LogHandler {
 public:
  bool enabled(int) const override { return true; }
  void handle(const base::LogRecord& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  std::shared_ptr<base::LogHandler> withAttrs(const std::vector<base::Attr>&) const override { return self_.lock(); }
  std::shared_ptr<base::LogHandler> withGroup(std::string_view) const override { return self_.lock(); }

  static std::shared_ptr<CaptureLog> Make() {
    auto c = std::make_shared<CaptureLog>();
    c->self_ = c;
    return c;
  }
  std::vector<base::LogRecord> records() const {
    std::lock_guard lock(mu_);
    // Returns a copy, so callers can iterate without holding the lock.
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<base::LogRecord> records_;
  // Weak, so the handler does not keep itself alive; set only by Make().
  std::weak_ptr<CaptureLog> self_;
};

}  // namespace orvo::httplog::testing
