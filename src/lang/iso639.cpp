/*
 * Finds a code's preferred form by binary search, which relies on the table being sorted by code.
 */
#include "lang/iso639.h"

#include <algorithm>

namespace orvo::lang {

std::optional<std::string_view> Iso639Preferred(std::string_view code) {
  auto codes = Iso639Codes();
  auto it = std::lower_bound(codes.begin(), codes.end(), code,
                             [](const Iso639Code& c, std::string_view v) { return c.code < v; });
  if (it == codes.end() || it->code != code) return std::nullopt;
  return it->preferred;
}

}  // namespace orvo::lang
