#include "logmask/mask.h"

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "logmask/text.h"

namespace orvo::logmask {

namespace {

// Query parameters whose values are masked, besides every name ending in a secretQuerySuffixes word.
constexpr std::array<std::string_view, 9> secretQueryKeys = {
    "token", "ticket", "api_key", "apikey", "key", "access_token", "password", "secret", "x-media-token"};
// Names like client_secret, refresh_token or client_key are as secret as the bare words.
constexpr std::array<std::string_view, 4> secretQuerySuffixes = {"token", "secret", "password", "key"};

// Headers whose values are masked whole; authorization headers are handled by Bearer.
constexpr std::array<std::string_view, 7> secretHeaders = {"cookie",        "set-cookie",   "x-api-key",   "api-key",
                                                           "x-media-token", "x-auth-token", "x-orvo-token"};

constexpr std::array<std::string_view, 4> authSchemes = {"basic", "bearer", "digest", "token"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool secretQueryKey(std::string_view name) {
  std::string lower = Lower(name);
  if (contains(secretQueryKeys, lower)) return true;
  return std::any_of(secretQuerySuffixes.begin(), secretQuerySuffixes.end(),
                     [&](std::string_view suffix) { return lower.ends_with(suffix); });
}

// The raw query with the values of the parameters whose names secret picks masked.
template <class Pred>
std::string maskValues(std::string_view raw, Pred secret) {
  std::string out;
  out.reserve(raw.size());
  bool first = true;
  for (std::string_view piece : Split(raw, '&')) {
    if (!first) out += '&';
    first = false;
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && secret(piece.substr(0, eq))) {
      out.append(piece.substr(0, eq + 1));
      out += Token(piece.substr(eq + 1));
    } else {
      out.append(piece);
    }
  }
  return out;
}

// A page address with every value of its query masked: the pages of players carry tokens under
// names of their own choosing.
std::string maskReferer(std::string_view value) {
  auto q = value.find('?');
  if (q == std::string_view::npos) return std::string(value);
  return std::string(value.substr(0, q + 1)) + maskValues(value.substr(q + 1), [](std::string_view) { return true; });
}

}  // namespace

std::string Token(std::string_view value) { return std::string(value.size(), 'x'); }

std::string Bearer(std::string_view value) {
  auto blank = value.find(' ');
  if (blank != std::string_view::npos && blank + 1 < value.size()) {
    std::string_view scheme = value.substr(0, blank);
    if (contains(authSchemes, Lower(scheme))) return std::string(scheme) + " " + Token(value.substr(blank + 1));
  }
  return Token(value);
}

std::string Query(std::string_view raw) {
  if (raw.empty() || raw.find('=') == std::string_view::npos) return std::string(raw);
  return maskValues(raw, secretQueryKey);
}

std::string URL(const boost::urls::url_view* u) {
  if (!u) return "";
  boost::urls::url copy(*u);
  if (copy.has_query()) copy.set_encoded_query(Query(copy.encoded_query()));
  if (copy.has_userinfo()) {
    copy.set_user(Token(copy.user()));
    if (copy.has_password()) copy.set_password(Token(copy.password()));
  }
  return std::string(copy.buffer());
}

std::string URLString(std::string_view text) {
  // Without a query or user information there is nothing to mask (every request's target
  // passes here).
  if (text.find_first_of("?@") == std::string_view::npos) return std::string(text);
  if (auto parsed = boost::urls::parse_uri_reference(text)) return URL(&*parsed);
  auto q = text.find('?');
  if (q == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, q + 1)) + Query(text.substr(q + 1));
}

std::string HeaderValue(std::string_view name, std::string_view value) {
  std::string lower = Lower(name);
  if (lower == "authorization" || lower == "proxy-authorization") return Bearer(value);
  if (contains(secretHeaders, lower)) return Token(value);
  if (lower == "referer") return maskReferer(value);
  return std::string(value);
}

std::string Headers(const HeaderList& headers) {
  std::vector<std::string_view> names;
  for (const auto& [name, value] : headers) names.push_back(name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string out;
  for (std::string_view name : names) {
    if (!out.empty()) out += " / ";
    out.append(name);
    out += " => ";
    bool first = true;
    for (const auto& [n, value] : headers) {
      if (n != name) continue;
      if (!first) out += ", ";
      first = false;
      out += HeaderValue(name, value);
    }
  }
  return out;
}

}  // namespace orvo::logmask
