// A log handler for tests that keeps every record, with the attributes and groups its logger
// carries, and answers queries on them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"

namespace orvo::testing {

class CaptureLog : public base::LogHandler {
 public:
  CaptureLog() : sink_(std::make_shared<Sink>()) {}

  bool Enabled(int) const override { return true; }
  // Keeps the record with the logger's own attributes in front of its own, inside the open
  // groups (innermost last).
  void Handle(const base::LogRecord& r) override {
    base::LogRecord full = r;
    for (auto g = groups_.rbegin(); g != groups_.rend(); ++g) {
      std::vector<base::Attr> inner = g->attrs;
      inner.insert(inner.end(), full.attrs.begin(), full.attrs.end());
      // An empty group leaves no trace, as in the real handlers.
      full.attrs.clear();
      if (!inner.empty()) full.attrs.emplace_back(g->name, base::Group(std::move(inner)));
    }
    full.attrs.insert(full.attrs.begin(), attrs_.begin(), attrs_.end());
    std::lock_guard lock(sink_->mu);
    sink_->records.push_back(std::move(full));
  }
  std::shared_ptr<base::LogHandler> WithAttrs(const std::vector<base::Attr>& attrs) const override {
    auto c = std::make_shared<CaptureLog>(*this);
    auto& into = c->groups_.empty() ? c->attrs_ : c->groups_.back().attrs;
    into.insert(into.end(), attrs.begin(), attrs.end());
    return c;
  }
  std::shared_ptr<base::LogHandler> WithGroup(std::string_view name) const override {
    auto c = std::make_shared<CaptureLog>(*this);
    c->groups_.push_back({std::string(name), {}});
    return c;
  }

  // Every record so far, oldest first.
  std::vector<base::LogRecord> records() const {
    std::lock_guard lock(sink_->mu);
    return sink_->records;
  }
  // Whether some record's message contains text.
  bool contains(std::string_view text) const {
    for (const auto& r : records())
      if (r.message.find(text) != std::string::npos) return true;
    return false;
  }
  // The records whose message starts with prefix.
  std::vector<base::LogRecord> starting(std::string_view prefix) const {
    std::vector<base::LogRecord> out;
    for (auto& r : records())
      if (r.message.starts_with(prefix)) out.push_back(std::move(r));
    return out;
  }

 private:
  struct Sink {
    std::mutex mu;
    std::vector<base::LogRecord> records;
  };
  struct OpenGroup {
    std::string name;
    std::vector<base::Attr> attrs;
  };

  std::shared_ptr<Sink> sink_;
  std::vector<base::Attr> attrs_;
  std::vector<OpenGroup> groups_;
};

// A capturing handler and a logger over it.
inline std::pair<std::shared_ptr<CaptureLog>, base::Logger> CaptureLogger() {
  auto h = std::make_shared<CaptureLog>();
  return {h, base::Logger(h)};
}

}  // namespace orvo::testing
