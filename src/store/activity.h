// Activity feed rows of the statistics database.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvo::store {

// One feed row. Detail "" and ids 0 mean none (stored as NULL).
struct ActivityRow {
  int64_t ID = 0;
  int64_t At = 0;  // epoch ms; 0 = the store's clock when appended
  std::string Kind;
  std::string Level;
  std::string Title;
  std::string Detail;  // JSON object text
  int64_t LibraryID = 0;
  int64_t ItemID = 0;
};

// One page of the feed, newest first, and the number of rows in the whole feed.
struct ActivityPage {
  std::vector<ActivityRow> Rows;
  int64_t Total = 0;
};

// Rows the feed keeps; older ones are pruned by each append.
inline constexpr int64_t activityKeep = 2500;

}  // namespace orvo::store
