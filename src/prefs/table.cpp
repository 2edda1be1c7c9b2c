/*
 * Turns the typed preference declarations into rows of one shape and offers them as a list and by
 * key. The row overloads pick the kind from the declaration's type, and buildTable fixes the
 * order. PrefTable builds the list at its first call, and FindPref builds an index over that same
 * list, so both hand out the same row objects.
 */
#include "prefs/table.h"

#include <map>

namespace orvo::prefs {

namespace {

// The default is kept as decimal text, so 90 becomes "90", while the limits stay numbers. An int's
// choices go into allowedInts; allowed stays empty.
PrefSpec row(const IntPref& p) {
  return PrefSpec{.key = p.key,
                  .kind = PrefKind::Int,
                  .def = std::to_string(p.def),
                  .min = p.min,
                  .max = p.max,
                  .allowedInts = {p.allowed.begin(), p.allowed.end()},
                  .check = p.check};
}

PrefSpec row(const BoolPref& p) { return PrefSpec{.key = p.key, .kind = PrefKind::Bool, .def = p.def ? "1" : "0"}; }

// The choices are held as views, so the text they point to must outlive the table.
PrefSpec row(const StrPref& p) {
  return PrefSpec{.key = p.key,
                  .kind = PrefKind::String,
                  .def = std::string(p.def),
                  .allowed = {p.allowed.begin(), p.allowed.end()},
                  .skipEmpty = p.skipEmpty,
                  .check = p.check};
}

// Only key and kind are set; the rest keeps PrefSpec's own initial values, so there are no limits,
// choices or check.
PrefSpec row(const SecretPref& p) { return PrefSpec{.key = p.key, .kind = PrefKind::Secret}; }

std::vector<PrefSpec> buildTable() {
  return {row(kFriendlyName),
          row(kSharedGraceHours),
          row(kScanIntervalMinutes),
          row(kVideoPlayedThreshold),
          row(kEmptyTrashAfterScan),
          row(kWatchLibraryFolders),
          row(kContinueWatchingWeeks),
          row(kContinueWatchingLimit),
          row(kAllowMediaDeletion),
          row(kScannerLowPriority),
          row(kGeneratePreviewThumbnails),
          row(kGenerateChapterThumbnails),
          row(kGenerateIntroMarkers),
          row(kGenerateCreditsMarkers),
          row(kVideoPlayCompletionBehavior),
          row(kDebugLogging),
          row(kVerboseLogging),
          row(kMaintenanceStartHour),
          row(kMaintenanceEndHour),
          row(kMaintenanceBackupDatabase),
          row(kMaintenanceBackupDir),
          row(kMaintenanceOptimizeDatabase),
          row(kMaintenanceCleanImageCache),
          row(kMaintenanceCleanBundles),
          row(kMaintenanceRefreshMetadata),
          row(kMaintenanceRefreshLibraries),
          row(kTranscodeQuality),
          row(kTranscodeTempDir),
          row(kTranscodeThrottleSeconds),
          row(kTranscodeMaxSessions),
          row(kTranscodeHwAccel),
          row(kTranscodeHwEncode),
          row(kTranscodeHwDevice),
          row(kTranscodeToneMapping),
          row(kTranscodeToneMapAlgorithm),
          row(kTranscodeDisableVideo),
          row(kTranscodePruneSeconds),
          row(kTranscodeMaxHeight),
          row(kTranscodeVerboseLogs),
          row(kOpenSubtitlesUsername),
          row(kOpenSubtitlesPassword),
          row(kManualPortMappingMode),
          row(kManualPublicPort),
          row(kSecureConnections),
          row(kPreferredNetworkInterface),
          row(kLocalDiscoveryEnabled),
          row(kWanPerUserStreams),
          row(kLanNetworks),
          row(kTerminatePausedMinutes),
          row(kTreatWanIpAsLan),
          row(kRelayEnabled),
          row(kCustomConnections),
          row(kWebhooksEnabled),
          row(kWebhookUrls)};
}

}  // namespace

const std::vector<PrefSpec>& PrefTable() {
  // Built once even if several threads arrive together, and const afterwards, so the address of a
  // row stays valid.
  static const std::vector<PrefSpec> table = buildTable();
  return table;
}

const PrefSpec* FindPref(std::string_view key) {
  static const std::map<std::string_view, const PrefSpec*> index = [] {
    std::map<std::string_view, const PrefSpec*> m;
    // r must be a reference: the index stores the address of the table's row, and the address of a
    // loop copy would dangle. For a repeated key emplace keeps the first row.
    for (const auto& r : PrefTable()) m.emplace(r.key, &r);
    return m;
  }();
  auto it = index.find(key);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace orvo::prefs
