/*
 * Sends local watch events to the cloud and brings the cloud's watch states into the store.
 * PostWatchEvents turns a batch into one request and reads back the counts and the rejected
 * events. SyncWatchState loops over the feed: DecodePage reads a page, ApplyItem converts each
 * item's times and hands it to the store, and the local items that changed are collected in the
 * result. In the all-users pull the cursor is saved after a page has been applied, which is what
 * lets a later pull resume.
 */
#include "cloud/watch_calls.h"

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/text.h"
#include "cloud/feed_page.h"
#include "store/store.h"
#include "store/watch_sync.h"

namespace orvo::cloud {

namespace json = boost::json;

namespace {

// The page size asked for. A shorter page does not end the pull; an empty one or a missing next
// cursor does.
constexpr int64_t PageLimit = 200;

struct WatchStateItem {
  std::string Seq, UserID, GUID;
  bool Watched = false;
  std::string WatchedAt, StateAt, RatedAt;  // "" when null
  int64_t ViewCount = 0;
  std::optional<double> Rating;
};

base::Result<FeedPage<WatchStateItem>> DecodePage(const json::value& answer) {
  return DecodeFeedPage<WatchStateItem>(answer, "watch-state", [](base::JSONFields& item, WatchStateItem& s) {
    item.Text("seq", s.Seq);
    item.Text("userId", s.UserID);
    item.Text("guid", s.GUID);
    item.Boolean("watched", s.Watched);
    item.Text("watchedAt", s.WatchedAt);
    item.Text("stateAt", s.StateAt);
    item.Integer("viewCount", s.ViewCount);
    // An absent rating leaves the optional empty, so it is not taken for a rating of 0.
    if (item.Has("rating")) {
      double rating = 0;
      item.Number("rating", rating);
      s.Rating = rating;
    }
    item.Text("ratedAt", s.RatedAt);
  });
}

// An RFC 3339 time with an optional fraction as Unix ms; "" is 0.
base::Result<int64_t> ParseCloudTime(std::string_view text) {
  if (text.empty()) return int64_t(0);
  auto ns = base::ParseRFC3339(text);
  if (!ns) return base::Fail(fmt::format("parsing time {} as RFC 3339", base::Quote(text)));
  // Nanoseconds to milliseconds, dropping the rest: 1970-01-01T00:00:01.2345Z is 1,234,500,000 ns
  // and gives 1234.
  return *ns / 1'000'000;
}

// Applies one remote state; an item with an unreadable time is skipped with a warning.
base::Result<void> ApplyItem(const base::Context& ctx, store::Store& st, const base::Logger& log,
                             const WatchStateItem& item, std::vector<AppliedWatchState>& applied) {
  std::vector<std::string> errors;
  // Collects the error and yields 0 as a filler, so that one warning can name every unreadable
  // time of the item. The filler does not reach the store, because any error ends the function
  // before the apply.
  auto ms = [&](const std::string& text) {
    auto parsed = ParseCloudTime(text);
    if (!parsed) errors.push_back(parsed.error().Message());
    return parsed.value_or(0);
  };
  store::RemoteWatchState remote{.Watched = item.Watched,
                                 .WatchedAtMs = ms(item.WatchedAt),
                                 .StateAtMs = ms(item.StateAt),
                                 .ViewCount = item.ViewCount,
                                 .Rating = item.Rating,
                                 .RatedAtMs = ms(item.RatedAt)};
  if (!errors.empty()) {
    std::string joined;
    for (const auto& e : errors) joined += (joined.empty() ? "" : "\n") + e;
    log.Warn(fmt::format("Watch state event {} for {} skipped: {}", item.Seq, item.GUID, joined));
    // Returns success so that one bad item does not stop the pull. It still counts as received,
    // and the cursor moves past it, so a resumed pull does not bring it back.
    return {};
  }
  std::vector<int64_t> changed;
  auto r = st.ApplyRemoteWatchState(ctx, item.UserID, item.GUID, remote, changed);
  // Runs before r is returned, so the ids the store reported are kept in the result even if the
  // call failed.
  for (int64_t id : changed) applied.push_back({.ItemID = id, .UserID = item.UserID, .Watched = item.Watched});
  return r;
}

}  // namespace

json::value WatchEvent::ToJSON() const {
  json::object o{{"id", ID}, {"userId", UserID}, {"guid", GUID}, {"event", Event}};
  // Three outcomes: a rating of 8 gives "value": 8, a removed rating gives null, and an event
  // without a rating change has no "value" key.
  if (Value.Set) o["value"] = Value.Rating ? json::value(*Value.Rating) : json::value(nullptr);
  o["at"] = At;
  if (!Title.empty()) o["title"] = Title;
  if (Year) o["year"] = *Year;
  if (Show) {
    // The show's guid is written even when empty, unlike its title.
    json::object show{{"guid", Show->GUID}};
    if (!Show->Title.empty()) show["title"] = Show->Title;
    show["season"] = Show->Season;
    show["episode"] = Show->Episode;
    o["show"] = std::move(show);
  }
  if (DurationMs > 0) o["durationMs"] = DurationMs;
  return o;
}

base::Result<WatchEventsResult> PostWatchEvents(const base::Context& ctx, Client& client,
                                                const std::vector<WatchEvent>& events) {
  json::array list;
  for (const auto& e : events) list.push_back(e.ToJSON());
  json::object body{{"events", std::move(list)}};
  std::string path = "/v1/servers/" + client.ServerID() + "/watch-events";
  WatchEventsResult out;
  auto sent = client.WithBearer(ctx, [&](const std::string& token) -> base::Result<void> {
    auto answer = client.SendJSON(ctx, "POST", path, token, body);
    if (!answer) return base::Fail(answer.error());
    if (!answer->is_object()) return base::Fail("cloud: watch-events answer is not a JSON object");
    base::JSONFields f(*answer);
    // The callback may run a second time with a fresh token, so each answer starts from an empty
    // result and rejected events cannot pile up.
    out = {};
    f.Integer("accepted", out.Accepted);
    f.Integer("duplicates", out.Duplicates);
    f.Objects("rejected", out.Rejected, [](base::JSONFields& r, RejectedWatchEvent& e) {
      r.Text("id", e.ID);
      r.Text("reason", e.Reason);
    });
    return f.Outcome();
  });
  if (!sent) return base::Fail(sent.error());
  return out;
}

WatchStateSyncResult SyncWatchState(const base::Context& ctx, Client& client, store::Store& st, const base::Logger& log,
                                    const std::string& userID) {
  WatchStateSyncResult result;
  auto fail = [&](base::Error e) {
    result.Failure = std::move(e);
    return result;
  };
  // An empty userID selects the pull that owns the stored cursor. A single user's pull must not
  // touch that cursor, or the all-users pull would skip other users' states.
  const bool allUsers = userID.empty();
  std::string stored;
  if (allUsers) {
    auto read = st.CloudState(ctx, WatchStateCursorKey);
    if (!read) return fail(read.error());
    stored = *read;
  }
  std::string cursor = stored.empty() ? "0" : stored;

  for (;;) {
    std::string query = "cursor=" + QueryValue(cursor) + "&limit=" + std::to_string(PageLimit);
    if (!allUsers) query += "&userId=" + QueryValue(userID);
    std::string path = "/v1/servers/" + client.ServerID() + "/watch-state?" + query;
    // Declared outside the callback, which can hand back only success or an error; the page is
    // assigned once it has decoded completely.
    FeedPage<WatchStateItem> page;
    auto fetched = client.WithBearer(ctx, [&](const std::string& token) -> base::Result<void> {
      auto answer = client.GetJSON(ctx, path, token);
      if (!answer) return base::Fail(answer.error());
      auto decoded = DecodePage(*answer);
      if (!decoded) return base::Fail(decoded.error());
      page = std::move(*decoded);
      return {};
    });
    if (!fetched) return fail(fetched.error());

    if (!page.items.empty()) {
      for (const auto& item : page.items) {
        // Items are applied one by one, while the cursor is saved after the whole page. If the
        // third of five fails, the first two stay applied and the next all-users pull fetches the
        // page again.
        if (auto r = ApplyItem(ctx, st, log, item, result.Applied); !r) return fail(r.error());
        ++result.Received;
      }
      if (page.nextCursor) {
        cursor = *page.nextCursor;
        if (allUsers) {
          if (auto r = st.SetCloudState(ctx, WatchStateCursorKey, cursor); !r) return fail(r.error());
        }
        log.Info(fmt::format("Watch state pulled — {} events, {} applied, cursor {}", page.items.size(),
                             result.Applied.size(), cursor));
        continue;
      }
    }
    // The comparison is with the cursor read at the start, not with the working one. When nothing
    // was stored, a latest cursor of "0" is therefore still written.
    if (allUsers && !page.cursorLatest.empty() && page.cursorLatest != stored) {
      if (auto r = st.SetCloudState(ctx, WatchStateCursorKey, page.cursorLatest); !r) return fail(r.error());
    }
    return result;
  }
}

}  // namespace orvo::cloud
