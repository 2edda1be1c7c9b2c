/*
 * Checks how the webhook settings are read: the split of the address list into single URLs, and
 * the test of whether a preference change concerns webhooks.
 */
#include "webhook/config.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace orvo::webhook {
namespace {

namespace json = boost::json;

TEST(SplitURLs, TrimsPiecesAndDropsEmptyOnes) {
  EXPECT_EQ(SplitURLs(" http://a.test/hook , ,\thttps://b.test/x?y=1 "),
            (std::vector<std::string>{"http://a.test/hook", "https://b.test/x?y=1"}));
  EXPECT_TRUE(SplitURLs("").empty());
  EXPECT_TRUE(SplitURLs(" , ,").empty());
}

TEST(MentionsWebhookPref, ReloadsUnlessTheKeysNameOnlyOthers) {
  // A JSON null stands for an event with no payload at all: its data pointer is null.
  auto ev = [](json::value data) {
    return events::Event{"prefs.changed", "", false, data.is_null() ? nullptr : events::MakeData(std::move(data))};
  };
  struct Case {
    const char* name;
    events::Event ev;
    bool want;
  };
  // A payload that can't say what changed counts as a mention, so a reload is not missed. Once
  // "keys" exists, only an array holding a webhook preference counts: the bare text "webhookUrls"
  // doesn't, while the number 1 beside a matching name does no harm.
  const std::vector<Case> cases = {
      {"no payload", ev(nullptr), true},
      {"payload no object", ev(json::array{"webhookUrls"}), true},
      {"no keys", ev(json::object{{"other", 1}}), true},
      {"names webhookUrls", ev(json::object{{"keys", json::array{"friendlyName", "webhookUrls"}}}), true},
      {"names webhooksEnabled among other values", ev(json::object{{"keys", json::array{1, "webhooksEnabled"}}}), true},
      {"names only others", ev(json::object{{"keys", json::array{"friendlyName"}}}), false},
      {"keys null", ev(json::object{{"keys", nullptr}}), false},
      {"keys text", ev(json::object{{"keys", "webhookUrls"}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(MentionsWebhookPref(c.ev), c.want) << c.name;
}

}  // namespace
}  // namespace orvo::webhook
