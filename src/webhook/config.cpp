/*
 * Turns the stored webhook preferences into a Config, and tells whether a preference change could
 * affect it.
 */
#include "webhook/config.h"

#include <boost/json/value.hpp>

#include "base/text.h"

namespace orvo::webhook {

namespace json = boost::json;

Config ReadConfig(const base::Context& ctx, const prefs::Reader& prefs) {
  return Config{prefs.Get(ctx, prefs::kWebhooksEnabled), SplitURLs(prefs.Get(ctx, prefs::kWebhookUrls))};
}

std::vector<std::string> SplitURLs(std::string_view text) {
  std::vector<std::string> urls;
  // Each round steps past a comma, and the last piece sets start to size + 1, which ends the loop.
  // For "a,,b": start 0 gives "a", 2 gives an empty piece that is dropped, 3 gives "b", and 5 ends
  // it.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (auto piece = base::TrimSpace(text.substr(start, comma - start)); !piece.empty()) urls.emplace_back(piece);
    start = comma + 1;
  }
  return urls;
}

bool MentionsWebhookPref(const events::Event& ev) {
  // An event without readable data counts as a mention, as a needless reload costs less than a
  // missed change.
  if (!ev.data || !ev.data->is_object()) return true;
  auto* keys = ev.data->get_object().if_contains("keys");
  if (!keys) return true;
  if (!keys->is_array()) return false;
  for (const auto& k : keys->get_array())
    if (k.is_string() && (k.get_string() == prefs::kWebhooksEnabled.key || k.get_string() == prefs::kWebhookUrls.key))
      return true;
  return false;
}

}  // namespace orvo::webhook
