/*
 * Turns a stored library into the JSON object that replies carry. The settings are normalised
 * first, and the stored provider chain is cut down to plain ids that fill both the provider list
 * and the single agent field.
 */
#include "api/library_json.h"

#include <boost/json/array.hpp>

#include "api/reply.h"
#include "base/provider_id.h"

namespace orvo::api {

std::vector<std::string> providersOf(const std::vector<std::string>& chain) {
  std::vector<std::string> ids;
  for (const auto& entry : chain)
    if (auto id = base::ProviderID(entry); !id.empty()) ids.push_back(std::move(id));
  // The fallback keeps the list from being empty, which libraryJSON relies on when it takes
  // ids.front() as the agent. A chain with no recognised entry gives ["tmdb"].
  if (ids.empty()) ids.emplace_back("tmdb");
  return ids;
}

boost::json::object libraryJSON(const store::Library& lib, bool withLocations) {
  store::LibrarySettings s = lib.Settings.Normalize();
  JSONMap settings;
  settings["visibility"] = s.Visibility;
  settings["useOriginalTitles"] = s.UseOriginalTitles;
  settings["episodeSorting"] = s.EpisodeSorting;
  settings["useLocalAssets"] = s.LocalAssetsEnabled();
  settings["readNfo"] = s.NfoEnabled();

  auto ids = providersOf(lib.ProviderChain);
  boost::json::array providers;
  for (const auto& id : ids) providers.push_back(boost::json::value(id));

  JSONMap m;
  // The id goes out as text, while the counts below stay numbers.
  m["id"] = std::to_string(lib.ID);
  m["key"] = "/v1/libraries/" + std::to_string(lib.ID) + "/items";
  m["type"] = lib.Type;
  m["title"] = lib.Title;
  m["language"] = lib.Language;
  m["itemCount"] = lib.ItemCount;
  m["unmatchedCount"] = lib.UnmatchedCount;
  m["providers"] = std::move(providers);
  m["agent"] = ids.front();
  m["settings"] = SortedObject(std::move(settings));
  if (withLocations) {
    boost::json::array locations;
    for (const auto& l : lib.Locations) locations.push_back(boost::json::value(l));
    m["locations"] = std::move(locations);
  }
  return SortedObject(std::move(m));
}

}  // namespace orvo::api
