// The show and season containers that an episode file is filed under.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace orvo::store {

// The show and season an episode file belongs to, described by the scan pipeline.
struct ShowPath {
  std::string ShowKey;
  std::string ShowGUID;
  std::string ShowTitle;
  std::string ShowSortTitle;
  std::optional<int> ShowYear;
  std::map<std::string, std::string> ShowIDs;
  std::string SeasonKey;
  std::string SeasonGUID;
  int Season = 0;  // 0: specials
};

// The containers EnsureShowPath found or made for one episode.
struct ShowPathIDs {
  int64_t ShowID = 0;
  int64_t SeasonID = 0;
  bool ShowCreated = false;
};

}  // namespace orvo::store
