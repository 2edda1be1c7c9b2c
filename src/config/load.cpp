#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "config/codec.h"
#include "config/config.h"

namespace orvo::config {

namespace {

// The variable's value; unset and empty are the same.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string withoutTrailingSlash(std::string s) {
  if (s.ends_with('/')) s.pop_back();
  return s;
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "Orvo Server";
  return buf;
}

bool validPort(int64_t p) { return p >= 1 && p <= 65535; }

base::Result<void> applyEnvironment(Config& cfg, std::string& name, std::string& osKey) {
  if (std::string v = env("ORVO_PORT"); !v.empty()) {
    std::string_view digits = v;
    if (digits.starts_with('+')) digits.remove_prefix(1);  // a sign is allowed, as by Atoi
    int64_t port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || !validPort(port))
      return base::Fail("ORVO_PORT: " + base::Quote(v) + " is not a port");
    cfg.server.port = port;
  }
  if (std::string v = env("ORVO_NAME"); !v.empty()) name = v;
  if (std::string v = env("ORVO_CLOUD_URL"); !v.empty()) cfg.cloud.apiURL = withoutTrailingSlash(v);
  if (std::string v = env("ORVO_APP_URL"); !v.empty()) cfg.cloud.appURL = withoutTrailingSlash(v);
  if (std::string v = env("ORVO_METADATA_URL"); !v.empty()) cfg.metadata.url = withoutTrailingSlash(v);
  if (std::string v = env("ORVO_ADVERTISE_ADDRESSES"); !v.empty()) {
    std::vector<std::string> addrs;
    std::string_view rest = v;
    for (;;) {
      auto comma = rest.find(',');
      std::string_view piece = base::TrimSpace(rest.substr(0, comma));
      if (!piece.empty()) addrs.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    cfg.server.advertiseAddresses = std::move(addrs);
  }
  if (std::string v = env("ORVO_FFMPEG"); !v.empty()) cfg.media.ffmpegPath = v;
  if (std::string v = env("ORVO_FFPROBE"); !v.empty()) cfg.media.ffprobePath = v;
  if (std::string v = env("ORVO_TRANSCODE_DIR"); !v.empty()) cfg.media.transcodeDir = v;
  osKey = env("ORVO_OPENSUBTITLES_API_KEY");
  return {};
}

// Decodes config.toml onto the record's defaults; false when the file does not exist.
base::Result<bool> readFile(Config& cfg) {
  auto text = base::ReadFile(base::JoinPath(cfg.dataDir, "config.toml"));
  if (!text) {
    if (text.error().Code() != ENOENT) return base::Fail(text.error());
    return false;
  }
  if (auto r = Codec::Decode(*text, cfg); !r) return base::Fail(r.error().Wrap("config.toml"));
  return true;
}

// Lays the environment over the file's values and checks the port in use.
base::Result<void> overlay(Config& cfg, std::string& name, std::string& osKey) {
  if (auto r = applyEnvironment(cfg, name, osKey); !r) return r;
  // A port outside the TCP range would only fail later, at bind time, with a less clear message.
  // Only the port in use is checked: ORVO_PORT may stand in for a bad one in the file.
  if (!validPort(cfg.server.port))
    return base::Fail("config.toml: server.port " + std::to_string(cfg.server.port) + " is not a port");
  return {};
}

// Makes the data directory its owner's alone when others may enter or read it; the mode it had.
base::Result<std::optional<mode_t>> tighten(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::Fail(base::PathError("stat", dir, errno));
  const mode_t mode = st.st_mode & 07777;
  if ((mode & 077) == 0) return std::optional<mode_t>();
  if (::chmod(dir.c_str(), base::PrivateDirMode) != 0) return base::Fail(base::PathError("chmod", dir, errno));
  return std::optional<mode_t>(mode);
}

}  // namespace

base::Result<std::string> DefaultDataDir() {
  if (std::string v = env("ORVO_DATA_DIR"); !v.empty()) return v;
  if (std::string v = env("XDG_DATA_HOME"); !v.empty()) return base::JoinPath(v, "orvo-server");
  if (::geteuid() == 0) return std::string("/var/lib/orvo-server");
  std::string home = env("HOME");
  if (home.empty()) return base::Fail("$HOME is not defined");
  return base::JoinPath(home, ".local/share/orvo-server");
}

base::Result<std::unique_ptr<Config>> Load(const std::string& dataDir) {
  auto cfg = std::make_unique<Config>();
  cfg->dataDir = dataDir;
  // Live segments, converted subtitles, posters and the databases are the owner's alone: the data
  // directory, already there or made now, lets no other account in.
  for (const std::string& dir : {dataDir, cfg->IdentityDir(), cfg->CacheDir(), cfg->AssetsDir(), cfg->LogsDir()})
    if (auto r = base::MkdirAll(dir, base::PrivateDirMode, /*syncNew=*/true); !r) return base::Fail(r.error());
  auto tightened = tighten(dataDir);
  if (!tightened) return base::Fail(tightened.error());
  cfg->tightenedFrom_ = *tightened;
  // The identity folder holds the private key: owner only, also when it already existed.
  if (::chmod(cfg->IdentityDir().c_str(), base::PrivateDirMode) != 0)
    return base::Fail(base::Error("chmod " + cfg->IdentityDir() + ": " + base::ErrnoText(errno), nullptr, errno));

  cfg->name_ = hostName();
  auto found = readFile(*cfg);
  if (!found) return base::Fail(found.error());
  // The first save holds the defaults only; environment overrides reach the file at the next save.
  if (!*found)
    if (auto r = cfg->Save(); !r) return base::Fail(r.error());
  if (auto r = overlay(*cfg, cfg->name_, cfg->osAPIKeyEnv_); !r) return base::Fail(r.error());
  return cfg;
}

base::Result<std::unique_ptr<Config>> Inspect(const std::string& dataDir) {
  auto cfg = std::make_unique<Config>();
  cfg->dataDir = dataDir;
  cfg->name_ = hostName();
  if (auto found = readFile(*cfg); !found) return base::Fail(found.error());
  if (auto r = overlay(*cfg, cfg->name_, cfg->osAPIKeyEnv_); !r) return base::Fail(r.error());
  return cfg;
}

}  // namespace orvo::config
