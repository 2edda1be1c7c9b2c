// What the webhook preferences say: whether posts go out and to which receivers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "events/event.h"

namespace orvo::webhook {

// The preference reader the sender is given: the stored value, or def when it is absent,
// empty or unreadable.
class PrefReader {
 public:
  virtual ~PrefReader() = default;
  virtual bool Bool(const base::Context& ctx, std::string_view key, bool def) const = 0;
  virtual std::string Str(const base::Context& ctx, std::string_view key, std::string_view def) const = 0;
};

struct Config {
  bool enabled = false;
  std::vector<std::string> urls;  // in configured order

  bool active() const { return enabled && !urls.empty(); }
};

// "webhooksEnabled" (default on) and the comma-separated "webhookUrls", pieces trimmed, empty
// pieces dropped.
Config ReadConfig(const base::Context& ctx, const PrefReader& prefs);

// The URLs of a "webhookUrls" text.
std::vector<std::string> SplitURLs(std::string_view text);

// Whether a "prefs.changed" event may concern the webhook preferences: true when it names no
// keys or names one of them.
bool MentionsWebhookPref(const events::Event& ev);

}  // namespace orvo::webhook
