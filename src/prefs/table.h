// The owner's preferences as one ordered table, for the routes that list and change them all.
// Each row is built from its declaration in prefs/keys.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prefs/keys.h"

namespace orvo::prefs {

enum class PrefKind : uint8_t { Int, Bool, String, Secret };

struct PrefSpec {
  std::string_view key{};
  PrefKind kind = PrefKind::String;
  // The stored form: decimal for int, "1" or "0" for bool, the text for string, "" for secret.
  std::string def{};
  std::optional<int64_t> min{};
  std::optional<int64_t> max{};
  std::vector<int64_t> allowedInts{};       // empty: any
  std::vector<std::string_view> allowed{};  // empty: any
  bool skipEmpty = false;                   // an empty text in a PATCH is ignored
  PrefCheck check = PrefCheck::None;
};

// The 54 rows in their order.
const std::vector<PrefSpec>& PrefTable();
// The row of key, or null.
const PrefSpec* FindPref(std::string_view key);

}  // namespace orvo::prefs
