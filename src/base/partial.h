// A call's result that still counts when the call failed part way.
#pragma once

#include <optional>

#include "base/error.h"

namespace orvo::base {

// What a call computed before it failed, beside its error (Go's (value, error) pair where the
// value still counts): the sums or flags so far, and the error, absent on success.
template <class T>
struct Partial {
  T value{};
  std::optional<Error> err;
};

}  // namespace orvo::base
