/*
 * Derives short labels from canonical ids and request URLs by cutting them at slashes.
 */
#include "provider/provider_id.h"

#include <boost/url.hpp>

#include "base/text.h"

namespace orvo::provider {

base::Result<std::string> pathIDOf(std::string_view guid) {
  constexpr std::string_view scheme = "orvo://";
  if (!guid.starts_with(scheme)) return base::Fail("guid " + base::Quote(guid) + ": not a orvo:// canonical id");
  std::string_view rest = guid.substr(scheme.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) {
    return base::Fail("guid " + base::Quote(guid) + ": malformed");
  }
  return std::string(rest.substr(0, slash)) + ":" + std::string(rest.substr(slash + 1));
}

std::string providerAgent(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return "";
  std::string_view path = u->encoded_path();
  if (path.starts_with('/')) path.remove_prefix(1);
  std::string_view first = path.substr(0, path.find('/'));
  // The path "/tvdb/v1/x" gives "tvdb" and "/v1/x" gives "", as does a URL that does not parse.
  return first == "v1" ? "" : std::string(first);
}

}  // namespace orvo::provider
