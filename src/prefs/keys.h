// Every preference of the owner, declared once: its key, type, default and accepted values.
// Readers name a preference by its constant (prefs::kTranscodeQuality), so a misspelt key does
// not compile and each default lives here alone. Values live in the cloud_state rows
// "pref:<key>"; friendlyName is the configured server name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvo::prefs {

// The check of the server that a value passes before it is stored (the API implements them).
enum class PrefCheck : uint8_t {
  None,
  FriendlyName,
  MaintenanceBackupDir,
  TranscodeTempDir,
  TranscodeHwDevice,
  PruneSeconds,
  OpenSubtitlesUsername,
  ListenPort,
  NetworkInterface,
  LanNetworks,
  CustomConnections,
  WebhookUrls,
};

// The cloud_state row that holds a preference.
inline std::string RowKey(std::string_view key) { return "pref:" + std::string(key); }

struct IntPref {
  std::string_view key;
  int64_t def = 0;
  std::optional<int64_t> min{};
  std::optional<int64_t> max{};
  std::span<const int64_t> allowed{};  // empty: any
  PrefCheck check = PrefCheck::None;
};

struct BoolPref {
  std::string_view key;
  bool def = false;
};

struct StrPref {
  std::string_view key;
  std::string_view def{};
  std::span<const std::string_view> allowed{};  // empty: any
  PrefCheck check = PrefCheck::None;
  bool skipEmpty = false;  // an empty text in a PATCH is ignored
};

// Stored sealed and never shown; only whether it is set.
struct SecretPref {
  std::string_view key;
};

inline constexpr std::string_view kGenerateModes[] = {"never", "scheduled", "scheduledAndOnAdd"};
inline constexpr std::string_view kCompletionBehaviors[] = {"threshold", "earliest", "firstCredits", "finalCredits"};
inline constexpr std::string_view kTranscodeQualities[] = {"speed", "balanced", "quality", "max"};
inline constexpr std::string_view kToneMapAlgorithms[] = {"hable", "mobius", "reinhard", "bt2390"};
inline constexpr int64_t kMaxHeights[] = {0, 480, 720, 1080, 1440, 2160};
inline constexpr std::string_view kSecureConnectionModes[] = {"preferred", "required"};

// The default of friendlyName is the configured server name, which the table does not hold.
inline constexpr StrPref kFriendlyName{.key = "friendlyName", .check = PrefCheck::FriendlyName, .skipEmpty = true};
// Accepted and reported, but nothing reads it: the offline grace comes from config.toml.
inline constexpr IntPref kSharedGraceHours{.key = "sharedGraceHours", .def = 72, .min = 0};
inline constexpr IntPref kScanIntervalMinutes{.key = "scanIntervalMinutes", .def = 0, .min = 0};
inline constexpr IntPref kVideoPlayedThreshold{.key = "videoPlayedThreshold", .def = 90, .min = 50, .max = 100};
inline constexpr BoolPref kEmptyTrashAfterScan{.key = "emptyTrashAfterScan", .def = true};
inline constexpr BoolPref kWatchLibraryFolders{.key = "watchLibraryFolders", .def = true};
inline constexpr IntPref kContinueWatchingWeeks{.key = "continueWatchingWeeks", .def = 16, .min = 1, .max = 104};
inline constexpr IntPref kContinueWatchingLimit{.key = "continueWatchingLimit", .def = 20, .min = 5, .max = 100};
inline constexpr BoolPref kAllowMediaDeletion{.key = "allowMediaDeletion", .def = false};
inline constexpr BoolPref kScannerLowPriority{.key = "scannerLowPriority", .def = false};
inline constexpr StrPref kGeneratePreviewThumbnails{
    .key = "generatePreviewThumbnails", .def = "never", .allowed = kGenerateModes};
inline constexpr StrPref kGenerateChapterThumbnails{
    .key = "generateChapterThumbnails", .def = "never", .allowed = kGenerateModes};
inline constexpr StrPref kGenerateIntroMarkers{
    .key = "generateIntroMarkers", .def = "never", .allowed = kGenerateModes};
inline constexpr StrPref kGenerateCreditsMarkers{
    .key = "generateCreditsMarkers", .def = "never", .allowed = kGenerateModes};
inline constexpr StrPref kVideoPlayCompletionBehavior{
    .key = "videoPlayCompletionBehavior", .def = "earliest", .allowed = kCompletionBehaviors};
inline constexpr BoolPref kDebugLogging{.key = "debugLogging", .def = true};
inline constexpr BoolPref kVerboseLogging{.key = "verboseLogging", .def = false};
inline constexpr IntPref kMaintenanceStartHour{.key = "maintenanceStartHour", .def = 3, .min = 0, .max = 23};
inline constexpr IntPref kMaintenanceEndHour{.key = "maintenanceEndHour", .def = 6, .min = 0, .max = 23};
inline constexpr BoolPref kMaintenanceBackupDatabase{.key = "maintenanceBackupDatabase", .def = true};
// Empty: the backups folder of the data directory.
inline constexpr StrPref kMaintenanceBackupDir{.key = "maintenanceBackupDir", .check = PrefCheck::MaintenanceBackupDir};
inline constexpr BoolPref kMaintenanceOptimizeDatabase{.key = "maintenanceOptimizeDatabase", .def = true};
inline constexpr BoolPref kMaintenanceCleanImageCache{.key = "maintenanceCleanImageCache", .def = true};
inline constexpr BoolPref kMaintenanceCleanBundles{.key = "maintenanceCleanBundles", .def = true};
inline constexpr BoolPref kMaintenanceRefreshMetadata{.key = "maintenanceRefreshMetadata", .def = true};
inline constexpr BoolPref kMaintenanceRefreshLibraries{.key = "maintenanceRefreshLibraries", .def = false};
inline constexpr StrPref kTranscodeQuality{
    .key = "transcodeQuality", .def = "balanced", .allowed = kTranscodeQualities};
// Empty: the transcoder's default folder.
inline constexpr StrPref kTranscodeTempDir{.key = "transcodeTempDir", .check = PrefCheck::TranscodeTempDir};
inline constexpr IntPref kTranscodeThrottleSeconds{.key = "transcodeThrottleSeconds", .def = 60, .min = 10, .max = 600};
inline constexpr IntPref kTranscodeMaxSessions{.key = "transcodeMaxSessions", .def = 0, .min = 0, .max = 20};
inline constexpr BoolPref kTranscodeHwAccel{.key = "transcodeHwAccel", .def = true};
inline constexpr BoolPref kTranscodeHwEncode{.key = "transcodeHwEncode", .def = true};
// Empty: the transcoder picks the device.
inline constexpr StrPref kTranscodeHwDevice{.key = "transcodeHwDevice", .check = PrefCheck::TranscodeHwDevice};
inline constexpr BoolPref kTranscodeToneMapping{.key = "transcodeToneMapping", .def = true};
inline constexpr StrPref kTranscodeToneMapAlgorithm{
    .key = "transcodeToneMapAlgorithm", .def = "hable", .allowed = kToneMapAlgorithms};
inline constexpr BoolPref kTranscodeDisableVideo{.key = "transcodeDisableVideo", .def = false};
// 0 keeps everything; else 30 to 3600, which its check enforces.
inline constexpr IntPref kTranscodePruneSeconds{
    .key = "transcodePruneSeconds", .def = 300, .check = PrefCheck::PruneSeconds};
inline constexpr IntPref kTranscodeMaxHeight{.key = "transcodeMaxHeight", .def = 0, .allowed = kMaxHeights};
inline constexpr BoolPref kTranscodeVerboseLogs{.key = "transcodeVerboseLogs", .def = false};
inline constexpr StrPref kOpenSubtitlesUsername{.key = "openSubtitlesUsername",
                                                .check = PrefCheck::OpenSubtitlesUsername};
inline constexpr SecretPref kOpenSubtitlesPassword{.key = "openSubtitlesPassword"};
inline constexpr BoolPref kManualPortMappingMode{.key = "manualPortMappingMode", .def = false};
inline constexpr IntPref kManualPublicPort{
    .key = "manualPublicPort", .def = 41400, .min = 1, .max = 65535, .check = PrefCheck::ListenPort};
inline constexpr StrPref kSecureConnections{
    .key = "secureConnections", .def = "preferred", .allowed = kSecureConnectionModes};
inline constexpr StrPref kPreferredNetworkInterface{.key = "preferredNetworkInterface",
                                                    .check = PrefCheck::NetworkInterface};
inline constexpr BoolPref kLocalDiscoveryEnabled{.key = "localDiscoveryEnabled", .def = true};
inline constexpr IntPref kWanPerUserStreams{.key = "wanPerUserStreams", .def = 0, .min = 0, .max = 20};
inline constexpr StrPref kLanNetworks{.key = "lanNetworks", .check = PrefCheck::LanNetworks};
inline constexpr IntPref kTerminatePausedMinutes{.key = "terminatePausedMinutes", .def = 0, .min = 0, .max = 1440};
inline constexpr BoolPref kTreatWanIpAsLan{.key = "treatWanIpAsLan", .def = true};
inline constexpr BoolPref kRelayEnabled{.key = "relayEnabled", .def = true};
inline constexpr StrPref kCustomConnections{.key = "customConnections", .check = PrefCheck::CustomConnections};
inline constexpr BoolPref kWebhooksEnabled{.key = "webhooksEnabled", .def = true};
inline constexpr StrPref kWebhookUrls{.key = "webhookUrls", .check = PrefCheck::WebhookUrls};

}  // namespace orvo::prefs
