// The owner's preferences: one fixed table of keys with their kind, default and checks. Values
// live in the cloud_state rows "pref:<key>"; friendlyName is the configured server name.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace orvo::api {

enum class PrefKind : uint8_t { Int, Bool, String, Secret };

// The check of the server that a row's value passes before it is stored.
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

struct PrefSpec {
  std::string_view key{};
  PrefKind kind = PrefKind::String;
  // The stored form: decimal for int, "1" or "0" for bool, the text for string, "" for secret.
  std::string_view def{};
  std::optional<int64_t> min{};
  std::optional<int64_t> max{};
  std::vector<int64_t> allowedInts{};       // empty: any
  std::vector<std::string_view> allowed{};  // empty: any
  bool skipEmpty = false;                   // an empty text in a PATCH is ignored
  PrefCheck check = PrefCheck::None;
};

// The 54 rows in their order.
const std::vector<PrefSpec>& PrefTable();
// The row of key, or null.
const PrefSpec* FindPref(std::string_view key);
// The table default of a bool key: true only when the key has a row whose default is "1".
bool DefaultBool(std::string_view key);

}  // namespace orvo::api
