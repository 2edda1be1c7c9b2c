#include <algorithm>
#include <filesystem>

#include "base/paths.h"
#include "base/text.h"
#include "main/commands.h"
#include "main/flags.h"

namespace orvo::cmd {

namespace {

std::string knownList(std::string_view sep) {
  std::string out;
  for (std::string_view p : config::KnownProviders) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The comma-separated names, trimmed, empty pieces dropped, each a known provider; order and
// duplicates kept.
base::Result<std::vector<std::string>> parseProviders(std::string_view text) {
  std::vector<std::string> names;
  for (;;) {
    auto comma = text.find(',');
    std::string_view piece = base::TrimSpace(text.substr(0, comma));
    if (!piece.empty()) {
      if (std::find(config::KnownProviders.begin(), config::KnownProviders.end(), piece) ==
          config::KnownProviders.end())
        return base::Fail("dev-scan: unknown provider " + base::Quote(piece) + " (known: " + knownList(", ") + ")");
      names.emplace_back(piece);
    }
    if (comma == std::string_view::npos) return names;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

base::Result<void> devScanCmd(const base::Logger& log, std::span<const std::string> args) {
  FlagSet flags("dev-scan");
  std::string path, title, type, providers;
  bool refresh = false;
  flags.String("path", &path, "", "library location to scan");
  flags.String("title", &title, "Dev Library", "library title");
  flags.String("type", &type, "movie", "library type: movie or show");
  flags.String("providers", &providers, knownList(","),
               "metadata sources in priority order, comma-separated (a new library only)");
  flags.Bool("refresh", &refresh, false, "run the metadata refresh worker after the scan (fetches metadata + art)");
  if (auto r = ParseFlags(flags, args); !r) return r;

  if (path.empty()) return base::Fail("dev-scan: --path is required");
  if (type != "movie" && type != "show") return base::Fail("dev-scan: --type must be \"movie\" or \"show\"");
  auto names = parseProviders(providers);
  if (!names) return base::Fail(names.error());
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return base::Fail("dev-scan: " + path + ": " + ec.message());

  auto loaded = load(log);
  if (!loaded) return base::Fail(loaded.error());
  return base::Fail("dev-scan: scanning " + base::CleanPath(abs.string()) + " is not built yet in this version");
}

}  // namespace orvo::cmd
