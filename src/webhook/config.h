// What the webhook preferences say: whether posts go out and to which receivers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "events/event.h"
#include "prefs/reader.h"

namespace orvo::webhook {

struct Config {
  bool enabled = false;
  std::vector<std::string> urls;  // in configured order

  bool Active() const { return enabled && !urls.empty(); }
};

// "webhooksEnabled" (default on) and the comma-separated "webhookUrls", pieces trimmed, empty
// pieces dropped.
Config ReadConfig(const base::Context& ctx, const prefs::Reader& prefs);

// The URLs of a "webhookUrls" text.
std::vector<std::string> SplitURLs(std::string_view text);

// Whether a "prefs.changed" event may concern the webhook preferences: true when it names no
// keys or names one of them.
bool MentionsWebhookPref(const events::Event& ev);

}  // namespace orvo::webhook
