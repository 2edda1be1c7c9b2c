// The registry of the built-in profiles, loaded once for the tests of this folder.
#pragma once

#include <stdexcept>

#include "decision/registry.h"

namespace orvo::decision::testing {

inline const Registry& BuiltIn() {
  static const Registry reg = [] {
    auto r = LoadRegistry("");
    if (!r) throw std::runtime_error("built-in profiles: " + r.error().Message());
    return std::move(*r);
  }();
  return reg;
}

// A built-in profile by id; throws for an unknown one.
inline const Profile& BuiltIn(const std::string& id) {
  const Profile* p = BuiltIn().Get(id);
  if (!p) throw std::runtime_error("no built-in profile " + id);
  return *p;
}

}  // namespace orvo::decision::testing
