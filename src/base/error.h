// Error values: a message chain plus an optional sentinel identity.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orvo::base {

// A fixed error that callers compare by identity (the address), e.g.
//   inline constexpr base::Sentinel ErrLocationTaken{"location already belongs to a library"};
struct Sentinel {
  std::string_view text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, const Sentinel* kind = nullptr, int code = 0)
      : message_(std::move(message)), kind_(kind), code_(code) {}
  // The sentinel itself as an error.
  static Error Of(const Sentinel& s) { return Error(std::string(s.text), &s); }
  // An error of kind that carries a record of the type that kind stands for (a remote
  // service's typed failure); wrapping keeps it, so callers still read it after "ctx: %w".
  template <class T>
  static Error WithRecord(std::string message, const Sentinel& kind, T record, int code = 0) {
    Error e(std::move(message), &kind, code);
    e.record_ = std::make_shared<const T>(std::move(record));
    return e;
  }

  // "context: message", keeping the sentinel and code (Go's fmt.Errorf("context: %w")).
  Error Wrap(std::string_view context) const {
    Error e = *this;
    e.message_ = std::string(context) + ": " + message_;
    return e;
  }

  const std::string& Message() const { return message_; }
  // True when this error is, or wraps, the sentinel.
  bool Is(const Sentinel& s) const { return kind_ == &s; }
  const Sentinel* Kind() const { return kind_; }
  // A numeric code kept from the library that failed (SQLite's extended code, errno, HTTP status).
  int Code() const { return code_; }
  // The record carried by an error of kind s (see WithRecord); nullptr for other errors. T must
  // be the type the record was made with.
  template <class T>
  const T* Record(const Sentinel& s) const {
    return Is(s) ? static_cast<const T*>(record_.get()) : nullptr;
  }

 private:
  std::string message_;
  const Sentinel* kind_ = nullptr;
  int code_ = 0;
  std::shared_ptr<const void> record_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> Fail(const Sentinel& s) { return std::unexpected(Error::Of(s)); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// Sentinels of the cancellation context.
inline constexpr Sentinel ErrCanceled{"context canceled"};
inline constexpr Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

}  // namespace orvo::base
