/*
 * Turns log calls into records and writes them as key=value lines through a replaceable
 * process-wide handler. A Logger asks its handler about the level before it builds a record. The
 * text handler then puts together the built-in fields, the attributes bound earlier and kept as
 * ready text, and the record's own attributes. Handlers derived from one another share a write
 * function and a mutex, so their lines are written one at a time.
 */
#include "base/log.h"

#include <unistd.h>

#include <charconv>
#include <mutex>

#include "base/json.h"
#include "base/shared_slot.h"
#include "base/text.h"

namespace orvo::base {

// A lazy value may yield another lazy one, so this recurses until a plain value comes out. A group
// is returned as it is, with its lazy members still uncomputed.
Value Value::Resolved() const {
  if (auto* lazy = std::get_if<Lazy>(&data_)) return (*lazy)().Resolved();
  return *this;
}

std::string Value::Text() const {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return FormatNumber(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(std::chrono::nanoseconds d) const { return FormatDuration(d); }
    std::string operator()(Time t) const {
      return FormatRFC3339(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
    }
    std::string operator()(const Group& g) const {
      std::string out = "[";
      for (std::size_t i = 0; i < g.size(); ++i) {
        if (i) out += ' ';
        out += g[i].key + "=" + g[i].value.Text();
      }
      return out + "]";
    }
    std::string operator()(const Lazy& f) const { return f().Text(); }
  };
  return std::visit(Visitor{}, data_);
}

Logger Logger::With(const std::vector<Attr>& attrs) const {
  if (attrs.empty()) return *this;
  return Logger(handler_->WithAttrs(attrs));
}

Logger Logger::WithGroup(std::string_view name) const {
  if (name.empty()) return *this;
  return Logger(handler_->WithGroup(name));
}

// The caller has already built the attributes, but lazy ones are not computed for a level that is
// turned off, because Handle is not reached.
void Logger::Log(int lvl, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!handler_->Enabled(lvl)) return;
  handler_->Handle(LogRecord{std::chrono::system_clock::now(), lvl, std::string(msg), std::vector<Attr>(attrs)});
}

void Logger::Log(int lvl, std::string_view msg, std::vector<Attr> attrs) const {
  if (!handler_->Enabled(lvl)) return;
  handler_->Handle(LogRecord{std::chrono::system_clock::now(), lvl, std::string(msg), std::move(attrs)});
}

namespace {

// Built on first use, so code that logs during static initialisation already finds a handler; the
// language makes that first construction thread-safe.
SharedSlot<LogHandler>& DefaultHandler() {
  static SharedSlot<LogHandler> handler{NewStderrHandler({})};
  return handler;
}

// Each word covers the range up to the next named level: 2 gives INFO, 4 gives WARN, and -5 gives
// VERBOSE.
const char* LevelWord(int lvl) {
  if (lvl < level::Debug) return "VERBOSE";
  if (lvl < level::Info) return "DEBUG";
  if (lvl < level::Warn) return "INFO";
  if (lvl < level::Error) return "WARN";
  return "ERROR";
}

// groups_ and preformatted_ change only on a fresh copy, before it is handed out, which lets
// Handle read them without the lock.
class TextHandler final : public LogHandler {
 public:
  TextHandler(std::shared_ptr<std::function<void(std::string_view)>> write, std::shared_ptr<std::mutex> mu,
              TextHandlerOptions opts)
      : write_(std::move(write)), mu_(std::move(mu)), opts_(std::move(opts)) {}

  bool Enabled(int lvl) const override { return lvl >= opts_.minLevel; }

  void Handle(const LogRecord& r) override {
    std::string line;
    line.reserve(256);
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.time.time_since_epoch()).count();
    appendBuiltin(line, "time", Value(FormatLocalRFC3339Millis(ms)));
    appendBuiltin(line, "level", Value(LevelWord(r.level)));
    appendBuiltin(line, "msg", Value(r.message));
    line += preformatted_;
    for (const Attr& a : r.attrs) appendAttr(line, groups_, prefix(), a);
    line += '\n';
    // The line is finished before the lock is taken, so lazy values and replaceAttr run outside it
    // and may log themselves. The write function runs under it and must not log through the same
    // family of handlers, as the mutex is not recursive.
    std::lock_guard lock(*mu_);
    (*write_)(line);
  }

  // Renders the attributes once, under the groups open now: binding a=1, opening group g and
  // logging b=2 gives "a=1 g.b=2". A lazy value is therefore computed here, and its text repeats
  // in later lines.
  std::shared_ptr<LogHandler> WithAttrs(const std::vector<Attr>& attrs) const override {
    auto copy = std::make_shared<TextHandler>(*this);
    for (const Attr& a : attrs) appendAttr(copy->preformatted_, groups_, prefix(), a);
    return copy;
  }

  std::shared_ptr<LogHandler> WithGroup(std::string_view name) const override {
    auto copy = std::make_shared<TextHandler>(*this);
    copy->groups_.emplace_back(name);
    return copy;
  }

 private:
  std::string prefix() const {
    std::string p;
    for (const auto& g : groups_) p += g + ".";
    return p;
  }

  // replaceAttr drops a field by returning an empty key. The space depends on what is already on
  // the line, so dropping "time" leaves no blank before "level".
  void appendBuiltin(std::string& line, const char* key, Value v) const {
    Attr a(key, std::move(v));
    if (opts_.replaceAttr) a = opts_.replaceAttr({}, std::move(a));
    if (a.key.empty()) return;
    if (!line.empty()) line += ' ';
    appendPair(line, a.key, a.value.Text());
  }

  // Flattens groups into dotted keys: group "req" holding id=7 gives " req.id=7". A group with an
  // empty key adds its members at the current depth, and an empty group writes nothing.
  void appendAttr(std::string& line, const std::vector<std::string>& groups, const std::string& prefix,
                  const Attr& attr) const {
    // Resolved before the group test, so that a lazy value yielding a group is flattened too.
    Attr a(attr.key, attr.value.Resolved());
    if (const Group* g = a.value.AsGroup()) {
      std::vector<std::string> inner = groups;
      std::string innerPrefix = prefix;
      if (!a.key.empty()) {
        inner.push_back(a.key);
        innerPrefix += a.key + ".";
      }
      for (const Attr& m : *g) appendAttr(line, inner, innerPrefix, m);
      return;
    }
    // replaceAttr sees single attributes, not the group around them, and the prefix is added
    // afterwards, so a rename changes just the last part of the key.
    if (opts_.replaceAttr) a = opts_.replaceAttr(groups, std::move(a));
    if (a.key.empty()) return;
    line += ' ';
    appendPair(line, prefix + a.key, a.value.Text());
  }

  static void appendPair(std::string& line, const std::string& key, const std::string& text) {
    line += key;
    line += '=';
    if (NeedsQuote(text)) {
      line += Quote(text);
    } else {
      line += text;
    }
  }

  std::shared_ptr<std::function<void(std::string_view)>> write_;
  std::shared_ptr<std::mutex> mu_;
  TextHandlerOptions opts_;
  std::vector<std::string> groups_;
  std::string preformatted_;
};

}  // namespace

bool NeedsQuote(std::string_view s) {
  if (s.empty()) return true;
  // Read as unsigned, since UTF-8 bytes from 0x80 up could otherwise be negative and pass the 0x20
  // test.
  for (unsigned char c : s) {
    if (c <= 0x20 || c == '"' || c == '=' || c == 0x7F) return true;
  }
  return false;
}

// The returned Logger keeps the handler current at this moment; a later SetDefaultLogger does not
// change it.
Logger DefaultLogger() { return Logger(DefaultHandler().Load()); }

void SetDefaultLogger(Logger logger) { DefaultHandler().Store(logger.Handler()); }

std::shared_ptr<LogHandler> NewTextHandler(std::function<void(std::string_view)> write, TextHandlerOptions opts) {
  return std::make_shared<TextHandler>(std::make_shared<std::function<void(std::string_view)>>(std::move(write)),
                                       std::make_shared<std::mutex>(), std::move(opts));
}

std::shared_ptr<LogHandler> NewStderrHandler(TextHandlerOptions opts) {
  return NewTextHandler(
      [](std::string_view s) {
        // write may take only part of the line, so the loop sends the rest; on an error or a zero
        // count the remainder is dropped.
        while (!s.empty()) {
          ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
          if (n <= 0) return;
          s.remove_prefix(std::size_t(n));
        }
      },
      std::move(opts));
}

}  // namespace orvo::base
