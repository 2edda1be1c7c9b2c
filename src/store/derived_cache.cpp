#include "store/derived_cache.h"

#include <fmt/format.h>

namespace orvo::store {

std::string StatementKey(std::string_view sql, const db::Values& values) {
  std::string key(sql);
  for (const auto& v : values) {
    if (std::holds_alternative<std::nullptr_t>(v)) key += "|n";
    else if (const auto* i = std::get_if<int64_t>(&v)) key += fmt::format("|i{}", *i);
    else if (const auto* d = std::get_if<double>(&v)) key += fmt::format("|d{}", *d);
    else {
      const auto& t = std::get<std::string>(v);
      key += fmt::format("|s{}:", t.size()) + t;
    }
  }
  return key;
}

}  // namespace orvo::store
