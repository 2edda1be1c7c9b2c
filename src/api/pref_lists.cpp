/*
 * Cuts comma-separated preference text into entries and turns such entries into network prefixes,
 * with the splitter feeding the network parser.
 */
#include "api/pref_lists.h"

#include "base/text.h"

namespace orvo::api {

// For "a, ,b" the loop keeps "a", drops the blank piece and ends after "b", where no comma is
// left.
std::vector<std::string> splitPrefList(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    auto comma = text.find(',');
    std::string_view piece = base::TrimSpace(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

base::Result<std::vector<IPPrefix>> parseLanNetworks(std::string_view text) {
  std::vector<IPPrefix> out;
  for (const auto& entry : splitPrefList(text)) {
    if (auto p = ParsePrefix(entry)) {
      out.push_back(*p);
    } else if (auto a = ParseIP(entry)) {
      // A full-length prefix matches just that one address.
      out.push_back(IPPrefix{*a, a->v4 ? 32 : 128});
    } else {
      return base::Fail(base::Quote(entry) + " is not an IP address or CIDR network");
    }
  }
  return out;
}

}  // namespace orvo::api
