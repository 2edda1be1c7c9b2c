// A logger that keeps every record, for tests that read the job log.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace orvo::analyze::testing {

struct CapturedLine {
  int level;
  std::string message;
};

class CaptureHandler : public base::LogHandler, public std::enable_shared_from_this<CaptureHandler> {
 public:
  bool enabled(int) const override { return true; }
  void handle(const base::LogRecord& r) override {
    std::lock_guard lock(mu_);
    lines_.push_back({r.level, r.message});
  }
  std::shared_ptr<base::LogHandler> withAttrs(const std::vector<base::Attr>&) const override {
    return std::const_pointer_cast<CaptureHandler>(shared_from_this());
  }
  std::shared_ptr<base::LogHandler> withGroup(std::string_view) const override {
    return std::const_pointer_cast<CaptureHandler>(shared_from_this());
  }
  std::vector<CapturedLine> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines whose message starts with prefix.
  std::vector<CapturedLine> starting(std::string_view prefix) const {
    std::vector<CapturedLine> out;
    for (auto& l : lines())
      if (l.message.starts_with(prefix)) out.push_back(l);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<CapturedLine> lines_;
};

// A capturing handler and a logger over it.
inline std::pair<std::shared_ptr<CaptureHandler>, base::Logger> CaptureLogger() {
  auto h = std::make_shared<CaptureHandler>();
  return {h, base::Logger(h)};
}

}  // namespace orvo::analyze::testing
