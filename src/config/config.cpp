/*
 * Derives paths and provider URLs from the loaded record and changes the two values that move at
 * run time, the server name and the credential. Each change holds mu_ exclusively while it sets
 * the new value, writes the whole record through saveLocked and, if that fails, puts the old value
 * back, so readers never see an unsaved value. The path and URL getters take no lock because their
 * fields are fixed after Load.
 */
#include "config/config.h"

#include <mutex>

#include "base/files.h"
#include "base/paths.h"
#include "config/codec.h"

#ifndef ORVO_OPENSUBTITLES_DEFAULT_KEY
#define ORVO_OPENSUBTITLES_DEFAULT_KEY ""
#endif

namespace orvo::config {

std::string Config::IdentityDir() const { return base::JoinPath(dataDir, "identity"); }
std::string Config::CacheDir() const { return base::JoinPath(dataDir, "cache"); }
std::string Config::AssetsDir() const { return base::JoinPath(dataDir, "assets"); }
std::string Config::LogsDir() const { return base::JoinPath(dataDir, "logs"); }
std::string Config::DBPath() const { return base::JoinPath(dataDir, "orvo.db"); }
std::string Config::StatsDBPath() const { return base::JoinPath(dataDir, "stats.db"); }

std::string Config::TranscodeDir() const {
  if (!media.transcodeDir.empty()) return media.transcodeDir;
  return base::JoinPath(CacheDir(), "transcode");
}

std::vector<std::string> Config::MetadataChain(const std::vector<std::string>& ids) const {
  std::vector<std::string> out;
  if (metadata.url.empty()) return out;
  std::string_view base = metadata.url;
  // Trims the view, not the stored URL: "host/" and "host" both give "host/tmdb", while "host//"
  // gives "host//tmdb".
  if (base.ends_with('/')) base.remove_suffix(1);
  for (const std::string& id : ids)
    if (!id.empty()) out.push_back(std::string(base) + "/" + id);
  return out;
}

std::string Config::OpenSubtitlesAPIKey() const {
  if (!osAPIKeyEnv_.empty()) return osAPIKeyEnv_;
  if (!openSubtitles.apiKey.empty()) return openSubtitles.apiKey;
  return ORVO_OPENSUBTITLES_DEFAULT_KEY;
}

std::string Config::ServerName() const {
  std::shared_lock lock(mu_);
  return name_;
}

std::shared_ptr<const Credential> Config::ClaimedCredential() const {
  std::shared_lock lock(mu_);
  // The returned pointer keeps this record alive after the lock is gone, even if a later claim or
  // clear replaces it.
  if (credential_ && !credential_->serverID.empty()) return credential_;
  return nullptr;
}

base::Result<void> Config::ApplyClaim(const std::string& name, Credential credential) {
  std::unique_lock lock(mu_);
  std::string oldName = name_;
  // Copying the pointer is enough to undo, since the record behind it is const.
  auto oldCredential = credential_;
  if (!name.empty()) name_ = name;
  credential_ = std::make_shared<const Credential>(std::move(credential));
  // Save() would lock mu_ a second time on this thread, which std::shared_mutex does not allow.
  auto saved = saveLocked();
  if (!saved) {
    name_ = std::move(oldName);
    credential_ = std::move(oldCredential);
  }
  return saved;
}

base::Result<void> Config::SetServerName(const std::string& name) {
  std::unique_lock lock(mu_);
  std::string oldName = std::exchange(name_, name);
  auto saved = saveLocked();
  if (!saved) name_ = std::move(oldName);
  return saved;
}

base::Result<void> Config::ClearCredential() {
  std::unique_lock lock(mu_);
  auto oldCredential = std::exchange(credential_, nullptr);
  auto saved = saveLocked();
  if (!saved) credential_ = std::move(oldCredential);
  return saved;
}

base::Result<void> Config::Save() const {
  std::shared_lock lock(mu_);
  return saveLocked();
}

// Needs mu_ held, shared or exclusive. The file is rebuilt from the record, so keys that Decode
// ignored are lost.
base::Result<void> Config::saveLocked() const {
  std::string text(FileHeader);
  text += Codec::Encode(*this);
  // Durable before it replaces the old file: the credential must survive a power cut.
  return base::WriteFileAtomic(base::JoinPath(dataDir, "config.toml"), text, 0600);
}

}  // namespace orvo::config
