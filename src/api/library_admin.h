// The checks of library administration's request bodies: folders, language tags, provider ids
// and settings patches. Each answers the value to store or the problem to send.
#pragma once

#include <boost/json/fwd.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "problem/problem.h"
#include "store/library.h"

namespace orvo::api {

// The canonical form of a BCP 47 tag ("en-us" gives "en-US", deprecated subtags replaced);
// the empty text gives "en-US"; nullopt when the text is no language tag.
std::optional<std::string> normalizeLanguage(std::string_view text);

// Each folder cleaned, in order, duplicates kept. A folder must be absolute ("Bad location " +
// the folder), not the file-system root, an existing directory, and apart from the data
// directory, all compared after resolving symbolic links.
std::expected<std::vector<std::string>, problem::Problem> cleanLocations(const std::vector<std::string>& folders,
                                                                         std::string_view dataDir);

// The provider ids of a body: providers when present (each "tmdb" or "tvdb", repeats dropped;
// none is refused when metadataConfigured), else the default list for an empty agent, else the
// agent, which must be "tmdb" or "tvdb".
std::expected<std::vector<std::string>, problem::Problem> providersFromBody(
    const std::optional<std::string>& agent, const std::optional<std::vector<std::string>>& providers,
    const std::vector<std::string>& defaults, bool metadataConfigured);

// A settings object of a body: each key optional, null leaving the base value.
struct LibrarySettingsPatch {
  std::optional<std::string> visibility;
  std::optional<bool> useOriginalTitles;
  std::optional<std::string> episodeSorting;
  std::optional<bool> useLocalAssets;
  std::optional<bool> readNfo;
};
// Decodes the object; nullopt when a key has the wrong JSON type.
std::optional<LibrarySettingsPatch> decodeSettingsPatch(const boost::json::value& v);
// The patch over base, in normal form and checked: the settings, or the problem titled with the
// check's message.
std::expected<store::LibrarySettings, problem::Problem> applySettingsPatch(const store::LibrarySettings& base,
                                                                           const LibrarySettingsPatch& patch);

// The path of a scan request, cleaned, when it lies in one of the folders after resolving links.
std::expected<std::string, problem::Problem> scanPathWithin(std::string_view path,
                                                            const std::vector<std::string>& folders);

}  // namespace orvo::api
