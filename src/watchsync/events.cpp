/*
 * Each pending row yields at most two events: the fields they share are filled in once, then
 * copied for each change its bit mask marks. Batching walks the rows in order and stops before the
 * first that would not fit, so the row count it gives always describes an unbroken run from the
 * front.
 */
#include "watchsync/events.h"

#include <fmt/format.h>

#include "base/text.h"
#include "store/user_state.h"

namespace orvo::watchsync {

namespace {

constexpr std::size_t MaxTitleChars = 500;

// The first max code points of s (a byte that is no valid UTF-8 counts as one).
std::string CutChars(const std::string& s, std::size_t max) {
  // i counts bytes and n characters: "aéb" cut to 2 ends at byte 3, since é takes two. Stepping
  // one byte over invalid input keeps the loop moving when the decoder answers 0.
  std::size_t i = 0;
  for (std::size_t n = 0; i < s.size() && n < max; ++n) {
    char32_t cp;
    std::size_t len = base::DecodeUTF8(s, i, cp);
    i += len ? len : 1;
  }
  return s.substr(0, i);
}

}  // namespace

// The product must fit in 64 bits, which holds for times up to the year 2262.
std::string FormatAt(int64_t unixMs) { return base::FormatRFC3339Nano(unixMs * 1'000'000); }

std::vector<cloud::WatchEvent> EventsFor(const store::PendingWatchEvent& row) {
  cloud::WatchEvent base;
  base.UserID = row.PrincipalID;
  base.GUID = row.GUID;
  base.Title = CutChars(row.Title, MaxTitleChars);
  base.Year = row.Year;
  if (row.MediaType == "episode") {
    base.Show = cloud::WatchEventShow{.GUID = row.ShowGUID.value_or(""),
                                      .Title = CutChars(row.ShowTitle.value_or(""), MaxTitleChars),
                                      .Season = row.SeasonIndex.value_or(0),
                                      .Episode = row.EpisodeIndex.value_or(0)};
  }
  base.DurationMs = row.DurationMs.value_or(0);

  std::vector<cloud::WatchEvent> out;
  // The reference is good only until the next add, which may move the vector's elements. A GUID of
  // abc at 1500 ms with prefix w gets the id "w:abc:1500".
  auto add = [&](std::string kind, std::string_view prefix, int64_t atMs) -> cloud::WatchEvent& {
    cloud::WatchEvent& e = out.emplace_back(base);
    e.Event = std::move(kind);
    e.ID = fmt::format("{}:{}:{}", prefix, row.GUID, atMs);
    e.At = FormatAt(atMs);
    return e;
  };
  if (row.Pending & store::WatchPendingWatched) {
    if (row.Watched) add("scrobble", "w", row.WatchedAt.value_or(row.StateAt));
    else add("unscrobble", "u", row.StateAt);
  }
  if (row.Pending & store::WatchPendingRating) {
    add("rate", "r", row.RatedAt.value_or(row.UpdatedAt)).Value = {.Set = true, .Rating = row.Rating};
  }
  return out;
}

Batch PackBatch(std::span<const store::PendingWatchEvent> rows) {
  Batch batch;
  for (const auto& row : rows) {
    auto events = EventsFor(row);
    // With 199 events held, a row of two would make 201, so it waits for the next batch. The first
    // row skips this test, so a non-empty input always makes progress.
    if (batch.rows > 0 && batch.events.size() + events.size() > MaxBatchEvents) break;
    batch.events.insert(batch.events.end(), std::make_move_iterator(events.begin()),
                        std::make_move_iterator(events.end()));
    ++batch.rows;
  }
  return batch;
}

}  // namespace orvo::watchsync
