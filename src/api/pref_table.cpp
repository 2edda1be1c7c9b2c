/*
 * Builds the table of preference rows once and answers lookups by key from it. Small builder
 * functions fill in the rows, and buildTable lists them in their fixed order. The first call to
 * PrefTable creates the table, and the first call to FindPref builds an index whose pointers lead
 * into it. The table is constant and lives until the program ends, so callers may keep those
 * pointers. DefaultBool goes through the same index.
 */
#include "api/pref_table.h"

#include <algorithm>
#include <map>

namespace orvo::api {

namespace {

// The default is text because rows carry it in stored form. It is not compared with the limits
// here, so a new row needs a default inside its own range. An empty min or max leaves that side
// open.
PrefSpec intPref(std::string_view key, std::string_view def, std::optional<int64_t> min, std::optional<int64_t> max,
                 PrefCheck check = PrefCheck::None) {
  return PrefSpec{.key = key, .kind = PrefKind::Int, .def = def, .min = min, .max = max, .check = check};
}

// The default must be exactly "1" or "0", since DefaultBool compares it with "1".
PrefSpec boolPref(std::string_view key, bool on) {
  return PrefSpec{.key = key, .kind = PrefKind::Bool, .def = on ? "1" : "0"};
}

// An allowed list here holds views, so its texts must outlive the table; the string literals below
// do.
PrefSpec strPref(std::string_view key, std::string_view def, std::vector<std::string_view> allowed = {},
                 PrefCheck check = PrefCheck::None) {
  return PrefSpec{.key = key, .kind = PrefKind::String, .def = def, .allowed = std::move(allowed), .check = check};
}

// A new row goes where it should appear in the table's order, and its key must be unique, because
// the index in FindPref keeps just the first row of a key.
std::vector<PrefSpec> buildTable() {
  const std::vector<std::string_view> generate{"never", "scheduled", "scheduledAndOnAdd"};
  std::vector<PrefSpec> t;
  // No default is given, so def stays empty; skipEmpty marks that a blank text is to be passed
  // over rather than stored.
  t.push_back(PrefSpec{.key = "friendlyName", .skipEmpty = true, .check = PrefCheck::FriendlyName});
  t.push_back(intPref("sharedGraceHours", "72", 0, {}));
  t.push_back(intPref("scanIntervalMinutes", "0", 0, {}));
  t.push_back(intPref("videoPlayedThreshold", "90", 50, 100));
  t.push_back(boolPref("emptyTrashAfterScan", true));
  t.push_back(boolPref("watchLibraryFolders", true));
  t.push_back(intPref("continueWatchingWeeks", "16", 1, 104));
  t.push_back(intPref("continueWatchingLimit", "20", 5, 100));
  t.push_back(boolPref("allowMediaDeletion", false));
  t.push_back(boolPref("scannerLowPriority", false));
  t.push_back(strPref("generatePreviewThumbnails", "never", generate));
  t.push_back(strPref("generateChapterThumbnails", "never", generate));
  t.push_back(strPref("generateIntroMarkers", "never", generate));
  t.push_back(strPref("generateCreditsMarkers", "never", generate));
  t.push_back(
      strPref("videoPlayCompletionBehavior", "earliest", {"threshold", "earliest", "firstCredits", "finalCredits"}));
  t.push_back(boolPref("debugLogging", true));
  t.push_back(boolPref("verboseLogging", false));
  t.push_back(intPref("maintenanceStartHour", "3", 0, 23));
  t.push_back(intPref("maintenanceEndHour", "6", 0, 23));
  t.push_back(boolPref("maintenanceBackupDatabase", true));
  t.push_back(strPref("maintenanceBackupDir", "", {}, PrefCheck::MaintenanceBackupDir));
  t.push_back(boolPref("maintenanceOptimizeDatabase", true));
  t.push_back(boolPref("maintenanceCleanImageCache", true));
  t.push_back(boolPref("maintenanceCleanBundles", true));
  t.push_back(boolPref("maintenanceRefreshMetadata", true));
  t.push_back(boolPref("maintenanceRefreshLibraries", false));
  t.push_back(strPref("transcodeQuality", "balanced", {"speed", "balanced", "quality", "max"}));
  t.push_back(strPref("transcodeTempDir", "", {}, PrefCheck::TranscodeTempDir));
  t.push_back(intPref("transcodeThrottleSeconds", "60", 10, 600));
  t.push_back(intPref("transcodeMaxSessions", "0", 0, 20));
  t.push_back(boolPref("transcodeHwAccel", true));
  t.push_back(boolPref("transcodeHwEncode", true));
  t.push_back(strPref("transcodeHwDevice", "", {}, PrefCheck::TranscodeHwDevice));
  t.push_back(boolPref("transcodeToneMapping", true));
  t.push_back(strPref("transcodeToneMapAlgorithm", "hable", {"hable", "mobius", "reinhard", "bt2390"}));
  t.push_back(boolPref("transcodeDisableVideo", false));
  // Both limits stay open because 0 is valid while 1 to 29 are not; the named check holds that
  // rule.
  t.push_back(intPref("transcodePruneSeconds", "300", {}, {}, PrefCheck::PruneSeconds));
  // A closed set of heights instead of a range: 720 is allowed, 721 is not.
  t.push_back(PrefSpec{
      .key = "transcodeMaxHeight", .kind = PrefKind::Int, .def = "0", .allowedInts = {0, 480, 720, 1080, 1440, 2160}});
  t.push_back(boolPref("transcodeVerboseLogs", false));
  t.push_back(strPref("openSubtitlesUsername", "", {}, PrefCheck::OpenSubtitlesUsername));
  // A secret has no default, so an empty def is its only fallback.
  t.push_back(PrefSpec{.key = "openSubtitlesPassword", .kind = PrefKind::Secret});
  t.push_back(boolPref("manualPortMappingMode", false));
  t.push_back(intPref("manualPublicPort", "41400", 1, 65535, PrefCheck::ListenPort));
  t.push_back(strPref("secureConnections", "preferred", {"preferred", "required"}));
  t.push_back(strPref("preferredNetworkInterface", "", {}, PrefCheck::NetworkInterface));
  t.push_back(boolPref("localDiscoveryEnabled", true));
  t.push_back(intPref("wanPerUserStreams", "0", 0, 20));
  t.push_back(strPref("lanNetworks", "", {}, PrefCheck::LanNetworks));
  t.push_back(intPref("terminatePausedMinutes", "0", 0, 1440));
  t.push_back(boolPref("treatWanIpAsLan", true));
  t.push_back(boolPref("relayEnabled", true));
  t.push_back(strPref("customConnections", "", {}, PrefCheck::CustomConnections));
  t.push_back(boolPref("webhooksEnabled", true));
  t.push_back(strPref("webhookUrls", "", {}, PrefCheck::WebhookUrls));
  return t;
}

}  // namespace

const std::vector<PrefSpec>& PrefTable() {
  // A function-local static is initialised once, even with concurrent first calls, and is ready
  // for callers that run during static initialisation.
  static const std::vector<PrefSpec> table = buildTable();
  return table;
}

const PrefSpec* FindPref(std::string_view key) {
  static const std::map<std::string_view, const PrefSpec*> index = [] {
    std::map<std::string_view, const PrefSpec*> m;
    // Iterates by reference into the static table, so the stored addresses stay valid; a copy of
    // the row would leave dangling pointers.
    for (const auto& row : PrefTable()) m.emplace(row.key, &row);
    return m;
  }();
  auto it = index.find(key);
  return it == index.end() ? nullptr : it->second;
}

bool DefaultBool(std::string_view key) {
  const PrefSpec* row = FindPref(key);
  // A key without a row gives false, and so does a row whose default is some other text, such as
  // "90".
  return row && row->def == "1";
}

}  // namespace orvo::api
