// The preference table and its readers.
#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "api/pref_lists.h"
#include "api_fixture.h"
#include "prefs/table.h"
#include "store/prefs.h"

using namespace orvo;
using namespace orvo::api;
using namespace orvo::prefs;
using namespace orvo::api::testing;

namespace {

// Checks the preference table and the code that reads stored preferences by calling them directly,
// without HTTP requests. The tests plant raw text in the store, which bypasses the checks of
// PATCH, and then see what each reader makes of it. They also cover the choice of the listening
// port and the parsing of comma-separated lists.
TEST(PrefTable, FiftyFourKeysIndexed) {
  ASSERT_EQ(PrefTable().size(), 54u);
  // Comparing addresses shows that the lookup returns the table's own row. It also catches a
  // duplicate key, since one lookup cannot return both rows.
  for (const auto& row : PrefTable()) EXPECT_EQ(FindPref(row.key), &row) << row.key;
  EXPECT_EQ(FindPref("nope"), nullptr);
  EXPECT_EQ(FindPref("debugLogging")->def, "1");
  EXPECT_EQ(FindPref("verboseLogging")->def, "0");
}

TEST(StorePrefs, FallsBackToTheCallersDefault) {
  APIFixture f;
  base::Context ctx;
  store::StorePrefs prefs(f.st());
  ASSERT_TRUE(f.st().SetCloudState(ctx, "pref:continueWatchingLimit", "lots"));
  ASSERT_TRUE(f.st().SetCloudState(ctx, "pref:transcodeMaxSessions", "+4"));
  ASSERT_TRUE(f.st().SetCloudState(ctx, "pref:relayEnabled", "yes"));
  ASSERT_TRUE(f.st().SetCloudState(ctx, "pref:webhooksEnabled", "true"));
  ASSERT_TRUE(f.st().SetCloudState(ctx, "pref:lanNetworks", ""));
  // An unreadable number falls back to the caller's default, while "+4" below is read as 4.
  EXPECT_EQ(prefs.Int(ctx, "continueWatchingLimit", 33), 33);
  EXPECT_EQ(prefs.Int(ctx, "transcodeMaxSessions", 0), 4);
  EXPECT_EQ(prefs.Int(ctx, "missing", 9), 9);
  // A stored boolean that is not recognised reads as false, not as the default. The default
  // applies when nothing is stored.
  EXPECT_FALSE(prefs.Bool(ctx, "relayEnabled", true));
  EXPECT_TRUE(prefs.Bool(ctx, "webhooksEnabled", false));
  EXPECT_TRUE(prefs.Bool(ctx, "missing", true));
  // An empty stored string counts as not set.
  EXPECT_EQ(prefs.Str(ctx, "lanNetworks", "dflt"), "dflt");

  // The snapshot shows the unreadable number as 0.
  Server server(f.services());
  auto snap = server.PrefsSnapshot(ctx);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->at("continueWatchingLimit"), 0);
  EXPECT_EQ(snap->at("relayEnabled"), false);
}

TEST(EffectiveListenPort, OnlyWithManualMappingAndAPort) {
  APIFixture f;
  base::Context ctx;
  struct Case {
    std::string mode, port;
    // The port counts only when the mode is on, as "1" or "true", and the value fits: 65535 is
    // used, while 0 and 65536 give the fallback 41400.
    int64_t want;
  } cases[] = {
      {"", "", 41400},   {"0", "5000", 41400},     {"1", "", 41400},      {"1", "5000", 5000},
      {"1", "0", 41400}, {"true", "65535", 65535}, {"1", "65536", 41400},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(f.st().SetCloudState(ctx, "pref:manualPortMappingMode", c.mode));
    ASSERT_TRUE(f.st().SetCloudState(ctx, "pref:manualPublicPort", c.port));
    EXPECT_EQ(EffectiveListenPort(ctx, f.st(), 41400), c.want) << c.mode << " " << c.port;
  }
}

TEST(PrefLists, SplitAndNetworks) {
  EXPECT_EQ(splitPrefList(" a, ,b ,, c,"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(splitPrefList(" , ").empty());
  auto nets = parseLanNetworks("10.0.0.7/8, ::ffff:192.168.1.5 ,fe80::1%eth0, 2001:db8::/32");
  ASSERT_TRUE(nets);
  std::vector<std::string> texts;
  for (const auto& n : *nets) texts.push_back(n.Text());
  EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.0/8", "192.168.1.5/32", "fe80::1/128", "2001:db8::/32"}));
  auto bad = parseLanNetworks("10.0.0.0/8, office");
  ASSERT_FALSE(bad);
  // The parser's message ends here; the PATCH answer has an example network after it.
  EXPECT_EQ(bad.error().Message(), "\"office\" is not an IP address or CIDR network");
  EXPECT_FALSE(parseLanNetworks("10.0.0.0/33"));
}

}  // namespace
