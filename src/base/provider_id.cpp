/*
 * Cuts a chain entry down to a lower-case name: "x/Foo/" gives "foo", while "x/foo.org" gives
 * nothing because of its dot.
 */
#include "base/provider_id.h"

#include "base/text.h"

namespace orvo::base {

std::string ProviderID(std::string_view base) {
  std::string_view s = TrimSpace(base);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (auto slash = s.rfind('/'); slash != std::string_view::npos) s.remove_prefix(slash + 1);
  if (s.empty() || s.find_first_of(":.") != std::string_view::npos) return "";
  return LowerASCII(s);
}

}  // namespace orvo::base
