/*
 * Checks and normalises the values that describe a library: language, folders, metadata providers,
 * settings and a path to scan. The functions keep no state and store nothing. A refusal comes back
 * as a 400 problem, or as an empty optional from normalizeLanguage and decodeSettingsPatch, which
 * the caller must turn into a reply. Settings take two steps: decodeSettingsPatch checks only the
 * types of the keys, then applySettingsPatch lays them over the current settings and checks the
 * values.
 */
#include "api/library_admin.h"

#include <sys/stat.h>
#include <unicode/locid.h>

#include <algorithm>
#include <boost/json/value.hpp>

#include "base/folders.h"
#include "base/paths.h"

namespace orvo::api {

namespace {

constexpr std::string_view DefaultLanguage = "en-US";

problem::Problem invalid(std::string title) { return problem::New(400, "validation_failed", std::move(title)); }

bool knownProvider(std::string_view id) { return id == "tmdb" || id == "tvdb"; }

// stat follows symbolic links, so a link to a directory passes. Any failure of the call, a missing
// permission included, counts as no directory.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads an optional key of a type; false when it is present, not null and of another type.
template <typename T>
bool readOptional(const boost::json::object& o, std::string_view key, std::optional<T>& out) {
  const auto* v = o.if_contains(key);
  // null means the same as a missing key: out stays empty, so sending null leaves a setting as it
  // is and does not clear it.
  if (!v || v->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!v->is_bool()) return false;
    out = v->get_bool();
  } else {
    if (!v->is_string()) return false;
    out = std::string(v->get_string());
  }
  return true;
}

}  // namespace

std::optional<std::string> normalizeLanguage(std::string_view text) {
  // Handled before ICU sees the text, because a tag without a language ends as "und" and is
  // refused below. Other texts come back in canonical case: "pt-br" gives "pt-BR".
  if (text.empty()) return std::string(DefaultLanguage);
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale loc = icu::Locale::forLanguageTag(icu::StringPiece(text.data(), int32_t(text.size())), status);
  if (U_FAILURE(status) || loc.isBogus()) return std::nullopt;
  loc.canonicalize(status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string tag = loc.toLanguageTag<std::string>(status);
  if (U_FAILURE(status) || tag.empty() || tag == "und") return std::nullopt;
  return tag;
}

std::expected<std::vector<std::string>, problem::Problem> cleanLocations(const std::vector<std::string>& folders,
                                                                         std::string_view dataDir) {
  std::vector<std::string> out;
  for (const auto& folder : folders) {
    if (!folder.starts_with('/')) return std::unexpected(invalid("Bad location " + folder));
    std::string clean = base::CleanPath(folder);
    // Tested in both forms, so a path that only resolves to the root is refused too.
    if (clean == "/" || base::ResolvePath(clean) == "/")
      return std::unexpected(invalid(clean + " cannot be the filesystem root"));
    if (!isDirectory(clean)) return std::unexpected(invalid(clean + " is not a directory on this server"));
    if (base::PathOverlaps(dataDir, clean))
      return std::unexpected(invalid(clean + " cannot be inside, equal to, or contain the server data directory"));
    // The cleaned path is kept, not the resolved one, in the order given. A single bad folder
    // refuses the whole list.
    out.push_back(std::move(clean));
  }
  return out;
}

std::expected<std::vector<std::string>, problem::Problem> providersFromBody(
    const std::optional<std::string>& agent, const std::optional<std::vector<std::string>>& providers,
    const std::vector<std::string>& defaults, bool metadataConfigured) {
  // A providers list takes precedence over agent, even when it is empty.
  if (providers) {
    std::vector<std::string> ids;
    for (const auto& p : *providers) {
      if (!knownProvider(p))
        return std::unexpected(invalid("providers may name only \"tmdb\" and \"tvdb\"").WithField("providers"));
      // A repeated name keeps its first place: tmdb, tvdb, tmdb becomes tmdb, tvdb.
      if (std::find(ids.begin(), ids.end(), p) == ids.end()) ids.push_back(p);
    }
    if (ids.empty() && metadataConfigured)
      return std::unexpected(invalid("a library needs at least one metadata source").WithField("providers"));
    return ids;
  }
  std::string a = agent.value_or("");
  // With no agent the defaults apply; if they are empty as well, the empty name fails the next
  // test and the request is refused.
  if (a.empty() && !defaults.empty()) return defaults;
  if (!knownProvider(a)) return std::unexpected(invalid("agent must be \"tmdb\" or \"tvdb\"").WithField("agent"));
  return std::vector<std::string>{a};
}

std::optional<LibrarySettingsPatch> decodeSettingsPatch(const boost::json::value& v) {
  if (v.is_null()) return LibrarySettingsPatch{};
  if (!v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  LibrarySettingsPatch p;
  // The first key of a wrong type ends the chain and p is dropped, so a partly read patch does not
  // get out. Keys not named here are ignored.
  if (!readOptional(o, "visibility", p.visibility) || !readOptional(o, "useOriginalTitles", p.useOriginalTitles) ||
      !readOptional(o, "episodeSorting", p.episodeSorting) || !readOptional(o, "useLocalAssets", p.useLocalAssets) ||
      !readOptional(o, "readNfo", p.readNfo))
    return std::nullopt;
  return p;
}

std::expected<store::LibrarySettings, problem::Problem> applySettingsPatch(const store::LibrarySettings& base,
                                                                           const LibrarySettingsPatch& patch) {
  store::LibrarySettings s = base;
  if (patch.visibility) s.Visibility = *patch.visibility;
  if (patch.useOriginalTitles) s.UseOriginalTitles = *patch.useOriginalTitles;
  if (patch.episodeSorting) s.EpisodeSorting = *patch.episodeSorting;
  if (patch.useLocalAssets) s.UseLocalAssets = *patch.useLocalAssets;
  if (patch.readNfo) s.ReadNfo = *patch.readNfo;
  // Normalised first, so that Validate judges the values that are returned. It sees the merged
  // settings, so a bad value already in base is refused even if the patch does not touch it.
  s = s.Normalize();
  if (auto ok = s.Validate(); !ok) return std::unexpected(invalid(ok.error().Message()));
  return s;
}

std::expected<std::string, problem::Problem> scanPathWithin(std::string_view path,
                                                            const std::vector<std::string>& folders) {
  std::string clean = base::CleanPath(path);
  std::string resolved = base::ResolvePath(clean);
  // Both sides are compared in resolved form, but the answer is the cleaned path as the client
  // named it. A relative path matches no folder, and neither does anything when the library has
  // none.
  for (const auto& folder : folders)
    if (clean.starts_with('/') && base::PathWithin(base::ResolvePath(folder), resolved)) return clean;
  return std::unexpected(invalid("path must lie inside one of the library's folders"));
}

}  // namespace orvo::api
