/*
 * Each record fans out from here to the inner handler, a component file and the core's ring, and
 * each of the three applies its own level. Handle first settles lazy values, then handleResolved
 * picks the component and request tag, builds the file line and fills the ring entry. Attaching
 * attributes or opening a group changes a copy, so a handler already in use keeps its state while
 * all copies share one core.
 */
#include "logbuf/handler.h"

#include <variant>

#include "logbuf/level.h"
#include "logbuf/line.h"

namespace orvo::logbuf {

namespace {

// A per-thread line buffer that keeps the room it grew to; a nested log call on the same
// thread (from a lazy value) gets a fresh one.
class LineBuffer {
 public:
  // Clearing on claim, not on release, drops the previous line's text but keeps its capacity. A
  // second LineBuffer alive on this thread finds inUse set and falls back to local_.
  LineBuffer() : owned_(!slot().inUse) {
    if (owned_) {
      slot().inUse = true;
      slot().buf.clear();
    }
  }
  ~LineBuffer() {
    if (owned_) slot().inUse = false;
  }
  std::string& get() { return owned_ ? slot().buf : local_; }

 private:
  struct Slot {
    std::string buf;
    bool inUse = false;
    Slot() { buf.reserve(512); }
  };
  static Slot& slot() {
    thread_local Slot s;
    return s;
  }
  bool owned_;
  std::string local_;
};

bool isLazy(const base::Attr& a) { return std::holds_alternative<base::Value::Lazy>(a.value.data()); }

void flatten(std::map<std::string, std::string>& out, std::string_view prefix, std::string_view key,
             const base::Value& raw) {
  // Assignment lets a later attribute with the same full key replace an earlier one.
  ForEachLeaf(prefix, key, raw,
              [&](const std::string& fullKey, const base::Value& value) { out[fullKey] = value.Text(); });
}

}  // namespace

Handler::Handler(std::shared_ptr<base::LogHandler> inner, std::shared_ptr<Core> core)
    : inner_(std::move(inner)), core_(std::move(core)) {}

std::shared_ptr<base::LogHandler> NewHandler(std::shared_ptr<base::LogHandler> inner, std::shared_ptr<Core> core) {
  return std::make_shared<Handler>(std::move(inner), std::move(core));
}

// True as soon as one destination would take the level. With SetLevel(-8), a record at -8 passes
// for the files, while the ring's level stays at DEBUG.
bool Handler::Enabled(int level) const {
  return inner_->Enabled(level) || (core_->HasFiles() && level >= core_->FileLevel()) || level >= core_->ConsoleLevel();
}

std::shared_ptr<base::LogHandler> Handler::WithAttrs(const std::vector<base::Attr>& attrs) const {
  // shared_from_this needs the handler to be owned by a shared_ptr, as NewHandler arranges.
  if (attrs.empty()) return std::const_pointer_cast<Handler>(shared_from_this());
  auto copy = std::make_shared<Handler>(*this);
  copy->inner_ = inner_->WithAttrs(attrs);
  for (const base::Attr& a : attrs) {
    // Resolved at attach time, so a lazy value runs once here and not again for each record.
    base::Value value = a.value.Resolved();
    if (a.key.empty()) {
      // An unnamed group lends its members to the open group; other unnamed values are dropped.
      if (const base::Group* g = value.AsGroup()) {
        for (const base::Attr& m : *g) copy->attrs_.emplace_back(prefix_ + m.key, m.value.Resolved());
      }
      continue;
    }
    // Inside an open group these names are ordinary: with prefix_ "http.", "req" is just stored as
    // "http.req". The texts are read before value is moved away below.
    if (prefix_.empty()) {
      if (a.key == "req") copy->req_ = value.Text();
      if (a.key == "component") copy->component_ = value.Text();
    }
    copy->attrs_.emplace_back(prefix_ + a.key, std::move(value));
  }
  return copy;
}

std::shared_ptr<base::LogHandler> Handler::WithGroup(std::string_view name) const {
  if (name.empty()) return std::const_pointer_cast<Handler>(shared_from_this());
  auto copy = std::make_shared<Handler>(*this);
  copy->inner_ = inner_->WithGroup(name);
  copy->groups_.emplace_back(name);
  // Opening "a" and then "b" gives "a.b.". Attributes attached earlier keep the keys they were
  // stored with.
  copy->prefix_ += std::string(name) + ".";
  return copy;
}

void Handler::Handle(const base::LogRecord& record) {
  // Lazy values are computed once here rather than by every destination.
  for (const base::Attr& a : record.attrs) {
    // The first lazy value found causes one rebuild of the whole record and ends the loop; a
    // record without any is passed on uncopied.
    if (!isLazy(a)) continue;
    base::LogRecord resolved{record.time, record.level, record.message, {}};
    resolved.attrs.reserve(record.attrs.size());
    for (const base::Attr& b : record.attrs) resolved.attrs.emplace_back(b.key, b.value.Resolved());
    handleResolved(resolved);
    return;
  }
  handleResolved(record);
}

void Handler::handleResolved(const base::LogRecord& record) {
  const int level = record.level;
  if (inner_->Enabled(level)) inner_->Handle(record);

  std::string_view component = component_;
  std::string_view req = req_;
  std::string headText[2];  // keeps texts of record-level "component" and "req" alive
  if (prefix_.empty()) {
    for (const base::Attr& a : record.attrs) {
      // The view must point into headText, since a temporary string would be gone after this
      // statement. A record's own value overrides the attached one, and the last duplicate wins.
      if (a.key == "req") req = headText[0] = a.value.Text();
      if (a.key == "component") component = headText[1] = a.value.Text();
    }
  }

  if (core_->HasFiles() && level >= core_->FileLevel()) {
    RotatingFile* f = core_->File(component);
    LineBuffer line;
    AppendLine(line.get(), record.time, component, level, req, record.message, attrs_, prefix_, &record);
    core_->Write(f, line.get());
    // Comparing the files avoids writing the line twice when the component already maps to the
    // server file.
    if (f != core_->ServerFile() && level >= base::level::Warn) core_->Write(core_->ServerFile(), line.get());
  }

  if (level < core_->ConsoleLevel()) return;
  Entry e;
  e.at = std::chrono::duration_cast<std::chrono::milliseconds>(record.time.time_since_epoch()).count();
  e.level = LevelName(level);
  e.msg = record.message;
  // Attached keys already carry their prefix, so they get none here; the record's keys take the
  // current one and win over equal attached keys.
  for (const base::Attr& a : attrs_) flatten(e.attrs, "", a.key, a.value);
  for (const base::Attr& a : record.attrs) flatten(e.attrs, prefix_, a.key, a.value);
  core_->Add(std::move(e));
}

}  // namespace orvo::logbuf
