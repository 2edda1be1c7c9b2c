// A log handler that keeps every record with the attributes its logger carries.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace orvo::testing {

// Log calls are recorded in a sink that a handler shares with the handlers derived from it, so a
// test that keeps the first one can read what the others logged. withAttrs copies the handler,
// sink pointer and attributes alike, and appends the new attributes to the copy alone. handle puts
// the carried attributes before the record's own and appends the result under the sink's mutex.
class CaptureLog : public base::LogHandler {
 public:
  struct Sink {
    std::mutex mu;
    std::vector<base::LogRecord> records;
  };

  CaptureLog() : sink_(std::make_shared<Sink>()) {}

  bool enabled(int) const override { return true; }
  void handle(const base::LogRecord& r) override {
    base::LogRecord full = r;
    full.attrs.insert(full.attrs.begin(), attrs_.begin(), attrs_.end());
    std::lock_guard lock(sink_->mu);
    sink_->records.push_back(std::move(full));
  }
  std::shared_ptr<base::LogHandler> withAttrs(const std::vector<base::Attr>& attrs) const override {
    auto c = std::make_shared<CaptureLog>(*this);
    c->attrs_.insert(c->attrs_.end(), attrs.begin(), attrs.end());
    return c;
  }
  std::shared_ptr<base::LogHandler> withGroup(std::string_view) const override {
    return std::make_shared<CaptureLog>(*this);
  }

  std::vector<base::LogRecord> records() const {
    std::lock_guard lock(sink_->mu);
    return sink_->records;
  }
  // Whether some record's message contains text.
  bool contains(std::string_view text) const {
    // records() returns a copy, so the lock is not held during the search.
    for (const auto& r : records())
      if (r.message.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::shared_ptr<Sink> sink_;
  std::vector<base::Attr> attrs_;
};

}  // namespace orvo::testing
