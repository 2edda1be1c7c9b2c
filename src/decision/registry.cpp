/*
 * Builds the map of client profiles and looks them up by id. LoadRegistry stores the embedded
 * profiles first and the folder's files after them, so a later profile with the same id wins. Any
 * profile that cannot be read or parsed ends the load, and no partly filled registry is returned.
 */
#include "decision/registry.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "decision/profile_json.h"
#include "embedded_profiles.h"

namespace orvo::decision {

namespace {

// The paths of the "*.json" entries directly inside folder, in name order; none when the folder
// cannot be listed.
std::vector<std::string> jsonFilesIn(const std::string& folder) {
  std::vector<std::string> paths;
  std::error_code ec;
  // The error-code overloads keep a missing folder from throwing; an error simply ends the loop
  // with the paths gathered so far.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(".json")) paths.push_back(it->path().string());
  }
  // Directory order is unspecified; sorting makes it predictable which of two files with the same
  // id wins.
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace

const Profile* Registry::Get(std::string_view id) const {
  // The map's transparent comparator lets a string_view be looked up without building a
  // std::string.
  auto it = profiles_.find(id);
  return it == profiles_.end() ? nullptr : &it->second;
}

const Profile* Registry::Generic() const { return Get("generic"); }

base::Result<Registry> LoadRegistry(const std::string& folder) {
  Registry reg;
  for (std::string_view name : EmbeddedNames()) {
    auto doc = ReadProfileJSON(*EmbeddedFile(name));
    if (!doc) return base::Fail(doc.error().Wrap("embedded profile " + std::string(name)));
    reg.profiles_.insert_or_assign(doc->profile.ID, std::move(doc->profile));
  }
  if (folder.empty()) return reg;
  for (const std::string& path : jsonFilesIn(folder)) {
    auto text = base::ReadFile(path);
    if (!text) return base::Fail(text.error());
    auto doc = ReadProfileJSON(*text);
    if (!doc) return base::Fail(doc.error().Wrap("user profile " + path));
    if (doc->profile.ID.empty()) continue;  // not a profile: skipped without a word
    reg.profiles_.insert_or_assign(doc->profile.ID, std::move(doc->profile));
  }
  return reg;
}

}  // namespace orvo::decision
