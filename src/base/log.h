// Structured logging: integer levels, key/value attributes, groups, lazy values and a
// pluggable handler. The process logger is the one global of the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace orvo::base {

namespace level {
inline constexpr int Verbose = -8;
inline constexpr int Debug = -4;
inline constexpr int Info = 0;
inline constexpr int Warn = 4;
inline constexpr int Error = 8;
}  // namespace level

struct Attr;
using Group = std::vector<Attr>;

// An attribute value. Durations print in Go form ("1.5s"), times in UTC RFC 3339.
class Value {
 public:
  using Time = std::chrono::system_clock::time_point;
  using Lazy = std::function<Value()>;
  using Data = std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds, Time, Group, Lazy>;

  // The constructors build the variant, which needs Attr complete: they are defined below it.
  Value();
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(bool b);
  Value(int v);
  Value(long v);
  Value(long long v);
  Value(unsigned v);
  Value(unsigned long v);
  Value(unsigned long long v);
  Value(double v);
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d);
  Value(Time t);
  Value(Group g);
  Value(const Error& e);
  static Value OfLazy(Lazy f);

  // The value with lazy parts computed.
  Value Resolved() const;
  bool IsGroup() const { return std::holds_alternative<Group>(data_); }
  const base::Group* AsGroup() const { return std::get_if<base::Group>(&data_); }
  const Time* AsTime() const { return std::get_if<Time>(&data_); }
  const std::string* AsStr() const { return std::get_if<std::string>(&data_); }
  // Default text form: decimal numbers, true/false, Go durations, RFC 3339 times (UTC, no
  // fraction); a group prints as "[k=v ...]".
  std::string Text() const;
  const Data& data() const { return data_; }

 private:
  Data data_;
};

struct Attr {
  std::string key;
  Value value;
  Attr(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
};

inline Value::Value() : data_(std::string()) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(bool b) : data_(b) {}
inline Value::Value(int v) : data_(int64_t(v)) {}
inline Value::Value(long v) : data_(int64_t(v)) {}
inline Value::Value(long long v) : data_(int64_t(v)) {}
inline Value::Value(unsigned v) : data_(uint64_t(v)) {}
inline Value::Value(unsigned long v) : data_(uint64_t(v)) {}
inline Value::Value(unsigned long long v) : data_(uint64_t(v)) {}
inline Value::Value(double v) : data_(v) {}
template <class Rep, class Period>
Value::Value(std::chrono::duration<Rep, Period> d) : data_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
inline Value::Value(Time t) : data_(t) {}
inline Value::Value(Group g) : data_(std::move(g)) {}
inline Value::Value(const Error& e) : data_(e.Message()) {}
inline Value Value::OfLazy(Lazy f) {
  Value v;
  v.data_ = std::move(f);
  return v;
}

// The error attribute under the key the log format gives errors.
inline Attr Err(const Error& e) { return Attr("err", e.Message()); }

struct LogRecord {
  Value::Time time;
  int level = level::Info;
  std::string message;
  std::vector<Attr> attrs;
};

// The handler interface a Logger sends records to. Handlers are immutable; derived ones are copies.
class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual bool Enabled(int level) const = 0;
  virtual void Handle(const LogRecord& record) = 0;
  virtual std::shared_ptr<LogHandler> WithAttrs(const std::vector<Attr>& attrs) const = 0;
  virtual std::shared_ptr<LogHandler> WithGroup(std::string_view name) const = 0;
};

class Logger {
 public:
  explicit Logger(std::shared_ptr<LogHandler> handler) : handler_(std::move(handler)) {}

  Logger With(const std::vector<Attr>& attrs) const;
  Logger WithGroup(std::string_view name) const;
  bool Enabled(int lvl) const { return handler_->Enabled(lvl); }
  void Log(int lvl, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(int lvl, std::string_view msg, std::vector<Attr> attrs) const;

  void Verbose(std::string_view msg, std::initializer_list<Attr> a = {}) const { Log(level::Verbose, msg, a); }
  void Debug(std::string_view msg, std::initializer_list<Attr> a = {}) const { Log(level::Debug, msg, a); }
  void Info(std::string_view msg, std::initializer_list<Attr> a = {}) const { Log(level::Info, msg, a); }
  void Warn(std::string_view msg, std::initializer_list<Attr> a = {}) const { Log(level::Warn, msg, a); }
  void Error(std::string_view msg, std::initializer_list<Attr> a = {}) const { Log(level::Error, msg, a); }

  const std::shared_ptr<LogHandler>& Handler() const { return handler_; }

 private:
  std::shared_ptr<LogHandler> handler_;
};

// The process logger (a text handler on standard error until the run command installs its own).
Logger DefaultLogger();
void SetDefaultLogger(Logger logger);

// Options of the standard-error text handler.
struct TextHandlerOptions {
  int minLevel = level::Info;
  // Rewrites each attribute before it is written (given the open groups); the built-in
  // "time", "level" and "msg" pass through it too, with no group open.
  std::function<Attr(const std::vector<std::string>& groups, Attr)> replaceAttr;
};

// key=value lines: time (local RFC 3339 with milliseconds), level, msg, then attributes;
// values quoted when they hold blanks, '=', quotes or control characters, or are empty.
std::shared_ptr<LogHandler> NewTextHandler(std::function<void(std::string_view)> write, TextHandlerOptions opts);
// A text handler writing to standard error.
std::shared_ptr<LogHandler> NewStderrHandler(TextHandlerOptions opts);

// The quoting rule of log values: empty, bytes 0x00-0x20, '"', '=' or 0x7F need quotes.
bool NeedsQuote(std::string_view s);

}  // namespace orvo::base
