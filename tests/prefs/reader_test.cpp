// Reads by declared preference: the declared default stands in for a missing, empty or
// unreadable value, and the table shows each declaration as its stored form.
#include <gtest/gtest.h>

#include "pref_map.h"
#include "prefs/keys.h"
#include "prefs/table.h"

using namespace orvo;

namespace {

TEST(PrefsReader, DeclaredDefaultsUnlessAValueIsStored) {
  orvo::testing::PrefMap stored;
  base::Context ctx;
  EXPECT_EQ(stored.Get(ctx, prefs::kTranscodeQuality), "balanced");
  EXPECT_EQ(stored.Get(ctx, prefs::kTranscodeThrottleSeconds), 60);
  EXPECT_TRUE(stored.Get(ctx, prefs::kDebugLogging));
  EXPECT_FALSE(stored.Get(ctx, prefs::kVerboseLogging));

  stored.set("transcodeQuality", "max");
  stored.set("transcodeThrottleSeconds", "soon");
  stored.set("debugLogging", "0");
  stored.set("verboseLogging", "true");
  EXPECT_EQ(stored.Get(ctx, prefs::kTranscodeQuality), "max");
  EXPECT_EQ(stored.Get(ctx, prefs::kTranscodeThrottleSeconds), 60);
  EXPECT_FALSE(stored.Get(ctx, prefs::kDebugLogging));
  EXPECT_TRUE(stored.Get(ctx, prefs::kVerboseLogging));
}

TEST(PrefsReader, CallersDefaultOnlyThroughGetOr) {
  orvo::testing::PrefMap stored;
  base::Context ctx;
  EXPECT_EQ(stored.Get(ctx, prefs::kManualPublicPort), 41400);
  EXPECT_EQ(stored.GetOr(ctx, prefs::kManualPublicPort, 32400), 32400);
  stored.set("manualPublicPort", "5000");
  EXPECT_EQ(stored.GetOr(ctx, prefs::kManualPublicPort, 32400), 5000);
}

TEST(PrefTable, RowsCarryTheDeclarations) {
  struct Case {
    std::string_view key;
    prefs::PrefKind kind;
    std::string def;
  } cases[] = {
      {prefs::kManualPublicPort.key, prefs::PrefKind::Int, "41400"},
      {prefs::kRelayEnabled.key, prefs::PrefKind::Bool, "1"},
      {prefs::kMaintenanceRefreshLibraries.key, prefs::PrefKind::Bool, "0"},
      {prefs::kSecureConnections.key, prefs::PrefKind::String, "preferred"},
      {prefs::kOpenSubtitlesPassword.key, prefs::PrefKind::Secret, ""},
  };
  for (const auto& c : cases) {
    const prefs::PrefSpec* row = prefs::FindPref(c.key);
    ASSERT_NE(row, nullptr) << c.key;
    EXPECT_EQ(row->kind, c.kind) << c.key;
    EXPECT_EQ(row->def, c.def) << c.key;
  }
  const prefs::PrefSpec* height = prefs::FindPref(prefs::kTranscodeMaxHeight.key);
  EXPECT_EQ(height->allowedInts, (std::vector<int64_t>{0, 480, 720, 1080, 1440, 2160}));
  const prefs::PrefSpec* port = prefs::FindPref(prefs::kManualPublicPort.key);
  EXPECT_EQ(port->min, 1);
  EXPECT_EQ(port->max, 65535);
  EXPECT_EQ(port->check, prefs::PrefCheck::ListenPort);
  const prefs::PrefSpec* name = prefs::FindPref(prefs::kFriendlyName.key);
  EXPECT_TRUE(name->skipEmpty);
  EXPECT_EQ(prefs::FindPref(prefs::kGenerateIntroMarkers.key)->allowed.size(), 3u);
}

}  // namespace
