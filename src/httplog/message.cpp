/*
 * Header helpers that compare names without regard to case and scan the list front to back.
 */
#include "httplog/message.h"

#include <strings.h>
#include <algorithm>

namespace orvo::httplog {

bool EqualFold(std::string_view a, std::string_view b) {
  // Equal sizes bound the read, since a view need not end in a NUL.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string HeaderOf(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

void DelHeader(Headers& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return EqualFold(h.first, name); });
}

}  // namespace orvo::httplog
