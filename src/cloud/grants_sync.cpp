/*
 * Pulls the access grants page by page and mirrors them in the store. SyncGrants reads the stored
 * cursor, requests a page from there, has DecodePage turn the answer into store rows, upserts them
 * and saves the next cursor before it goes round again. Errors leave through one lambda that puts
 * them beside the counts gathered so far, so a caller has to look at Failure even though a result
 * always comes back.
 */
#include "cloud/grants_sync.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_read.h"
#include "cloud/feed_page.h"
#include "store/grants.h"
#include "store/server_state_store.h"

namespace orvo::cloud {

namespace json = boost::json;

namespace {

// The raw JSON text of a free-form member; "" when absent.
std::string RawJSON(const base::JSONFields& f, std::string_view key) {
  const json::value* v = f.Find(key);
  return v ? base::WriteJSON(*v) : std::string();
}

base::Result<FeedPage<store::SyncedGrant>> DecodePage(const json::value& answer) {
  return DecodeFeedPage<store::SyncedGrant>(answer, "grants", [](base::JSONFields& item, store::SyncedGrant& g) {
    item.Text("grantId", g.GrantID);
    item.Text("userId", g.PrincipalID);
    item.Text("userType", g.UserType);
    item.Text("displayName", g.DisplayName);
    std::string libraries = RawJSON(item, "libraryIds");
    // The raw JSON text of a string keeps its quotes, so the wildcard arrives as three characters
    // and is stored as a bare *. A list such as ["a","b"] stays JSON text.
    g.LibraryIDs = libraries == R"("*")" ? "*" : libraries;
    g.Restrictions = RawJSON(item, "restrictions");
    item.Boolean("revoked", g.Revoked);
    item.Integer("version", g.Version);
    item.Boolean("watchStateSync", g.WatchSync);
  });
}

}  // namespace

GrantsSyncResult SyncGrants(const base::Context& ctx, Client& client, store::ServerStateStore& st,
                            const base::Logger& log) {
  GrantsSyncResult result;
  auto fail = [&](base::Error e) {
    result.Failure = std::move(e);
    return result;
  };
  auto stored = st.CloudState(ctx, GrantsCursorKey);
  if (!stored) return fail(stored.error());
  std::string cursor = *stored;

  for (;;) {
    auto token = client.BearerToken(ctx);
    if (!token) return fail(token.error());
    std::string path = "/v1/servers/" + client.ServerID() + "/grants?cursor=" + QueryValue(cursor);
    auto answer = client.GetJSON(ctx, path, *token);
    if (!answer) return fail(answer.error());
    auto page = DecodePage(*answer);
    if (!page) return fail(page.error());

    if (!page->items.empty()) {
      // The rows go in before the cursor is saved: if the pull stops between the two, the next one
      // asks for this page again instead of skipping it.
      auto enabled = st.UpsertGrants(ctx, page->items);
      if (!enabled) return fail(enabled.error());
      result.WatchSyncEnabled.insert(result.WatchSyncEnabled.end(), enabled->begin(), enabled->end());
      result.Applied += int(page->items.size());
      if (page->nextCursor) {
        cursor = *page->nextCursor;
        if (auto r = st.SetCloudState(ctx, GrantsCursorKey, cursor); !r) return fail(r.error());
        log.Info(fmt::format("Grants synced — {} rows, cursor {}", page->items.size(), cursor));
        continue;
      }
    }
    // Reached on an empty page or one without a next cursor. The write is left out when the pull
    // already stands at the latest cursor.
    if (!page->cursorLatest.empty() && page->cursorLatest != cursor) {
      if (auto r = st.SetCloudState(ctx, GrantsCursorKey, page->cursorLatest); !r) return fail(r.error());
    }
    return result;
  }
}

}  // namespace orvo::cloud
