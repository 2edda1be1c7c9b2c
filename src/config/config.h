// The server's file-backed configuration (config.toml in the data directory, with environment
// overrides) and the data directory's layout.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvo::config {

// The metadata provider names a library's chain may use, in their default order.
inline constexpr std::array<std::string_view, 2> KnownProviders{"tmdb", "tvdb"};

// The distribution's endpoints, used until config.toml or the environment says otherwise.
inline constexpr std::string_view DefaultCloudAPIURL = "https://api.orvo.app";
inline constexpr std::string_view DefaultAppURL = "https://app.orvo.app";
inline constexpr std::string_view DefaultMetadataURL = "https://metadata.orvo.app";
inline constexpr int64_t DefaultPort = 41400;

// The claim record of the [credential] table. Never changed in place: a claim stores a new one.
struct Credential {
  std::string serverID;
  std::string ownerUserID;
  std::string serverHash;
  std::string directZone;
};

// [server] without the name, which can change at run time and is read through ServerName().
struct ServerSection {
  int64_t port = DefaultPort;
  std::vector<std::string> advertiseAddresses;
};

struct CloudSection {
  std::string apiURL{DefaultCloudAPIURL};
  std::string appURL{DefaultAppURL};
  // The issuer cloud tokens carry (and the audience of the server's assertions); it stays with
  // the distribution's cloud when api_url or ORVO_CLOUD_URL point elsewhere.
  std::string tokenIssuer{DefaultCloudAPIURL};
};

struct MediaSection {
  std::string ffmpegPath;
  std::string ffprobePath;
  std::string transcodeDir;
};

struct MetadataSection {
  std::string url{DefaultMetadataURL};
};

struct OpenSubtitlesSection {
  std::string apiKey;
};

struct OfflineSection {
  int64_t sharedGraceHours = 72;
};

// The loaded configuration, one instance shared by reference. The public sections are fixed after
// Load and read without a lock; the server name and the credential change only through the
// write-locked operations below, which keep config.toml in step.
class Config {
 public:
  ServerSection server;
  CloudSection cloud;
  MediaSection media;
  MetadataSection metadata;
  OpenSubtitlesSection openSubtitles;
  OfflineSection offline;
  std::string dataDir;

  // Folders and files inside the data directory.
  std::string IdentityDir() const;
  std::string CacheDir() const;
  std::string AssetsDir() const;
  std::string LogsDir() const;
  std::string DBPath() const;
  std::string StatsDBPath() const;
  // The configured transcode folder, else "transcode" in the cache folder.
  std::string TranscodeDir() const;
  // The mode of a data directory that Load found open to other accounts and made owner-only;
  // none when it already was (or was created by Load).
  std::optional<mode_t> TightenedDataDirMode() const { return tightenedFrom_; }

  // One provider base URL per non-empty id (metadata URL without one trailing "/", "/", id);
  // empty when no metadata URL is configured.
  std::vector<std::string> MetadataChain(const std::vector<std::string>& ids) const;

  // The OpenSubtitles key: the environment's, else the file's, else the distribution's default.
  std::string OpenSubtitlesAPIKey() const;

  // The display name, under the read lock.
  std::string ServerName() const;
  // The credential when one is stored with a non-empty server id, else null.
  std::shared_ptr<const Credential> ClaimedCredential() const;
  bool Claimed() const { return ClaimedCredential() != nullptr; }

  // Stores a claim (and the name when not empty) and saves; restores both when saving fails.
  base::Result<void> ApplyClaim(const std::string& name, Credential credential);
  // Sets the name (an empty one too) and saves; restores it when saving fails.
  base::Result<void> SetServerName(const std::string& name);
  // Drops the credential and saves; restores it when saving fails.
  base::Result<void> ClearCredential();
  // Writes config.toml (fixed header, then the record) durably, mode 0600.
  base::Result<void> Save() const;

 private:
  friend base::Result<std::unique_ptr<Config>> Load(const std::string& dataDir);
  friend base::Result<std::unique_ptr<Config>> Inspect(const std::string& dataDir);
  friend class Codec;

  base::Result<void> saveLocked() const;

  std::string name_;
  std::shared_ptr<const Credential> credential_;  // may hold an empty server id (unclaimed)
  std::string osAPIKeyEnv_;
  std::optional<mode_t> tightenedFrom_;
  mutable std::shared_mutex mu_;
};

// The data directory: ORVO_DATA_DIR, else XDG_DATA_HOME/orvo-server, else /var/lib/orvo-server
// for root, else ~/.local/share/orvo-server (empty variables count as unset).
base::Result<std::string> DefaultDataDir();

// Creates the data folders (owner only, whatever the umask; an existing data directory open to
// others is made so, see TightenedDataDirMode), reads config.toml (writing the defaults when it is missing) and lays
// the environment over it.
base::Result<std::unique_ptr<Config>> Load(const std::string& dataDir);

// The configuration Load would give, read without creating or writing anything: for tools that
// report what a server on that data directory would use.
base::Result<std::unique_ptr<Config>> Inspect(const std::string& dataDir);

}  // namespace orvo::config
