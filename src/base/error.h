// Error values: a message chain plus an optional sentinel identity.
#pragma once

#include <expected>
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

  // "context: message", keeping the sentinel and code (Go's fmt.Errorf("context: %w")).
  Error wrap(std::string_view context) const {
    Error e = *this;
    e.message_ = std::string(context) + ": " + message_;
    return e;
  }

  const std::string& message() const { return message_; }
  // True when this error is, or wraps, the sentinel.
  bool is(const Sentinel& s) const { return kind_ == &s; }
  const Sentinel* kind() const { return kind_; }
  // A numeric code kept from the library that failed (SQLite's extended code, errno, HTTP status).
  int code() const { return code_; }

 private:
  std::string message_;
  const Sentinel* kind_ = nullptr;
  int code_ = 0;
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
