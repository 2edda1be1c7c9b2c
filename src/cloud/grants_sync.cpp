#include "cloud/grants_sync.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include "base/json.h"
#include "base/json_read.h"
#include "store/grants.h"

namespace orvo::cloud {

namespace json = boost::json;

namespace {

struct GrantsPage {
  std::vector<store::SyncedGrant> items;
  std::optional<std::string> nextCursor;
  std::string cursorLatest;
};

// The raw JSON text of a free-form member; "" when absent.
std::string RawJSON(const base::JSONFields& f, std::string_view key) {
  const json::value* v = f.find(key);
  return v ? base::WriteJSON(*v) : std::string();
}

base::Result<GrantsPage> DecodePage(const json::value& answer) {
  if (!answer.is_object()) return base::Fail("cloud: grants page is not a JSON object");
  GrantsPage page;
  base::JSONFields f(answer);
  f.objects("items", page.items, [](base::JSONFields& item, store::SyncedGrant& g) {
    item.text("grantId", g.GrantID);
    item.text("userId", g.PrincipalID);
    item.text("userType", g.UserType);
    item.text("displayName", g.DisplayName);
    std::string libraries = RawJSON(item, "libraryIds");
    g.LibraryIDs = libraries == R"("*")" ? "*" : libraries;
    g.Restrictions = RawJSON(item, "restrictions");
    item.boolean("revoked", g.Revoked);
    item.integer("version", g.Version);
    item.boolean("watchStateSync", g.WatchSync);
  });
  if (f.has("nextCursor")) {
    std::string next;
    f.text("nextCursor", next);
    page.nextCursor = std::move(next);
  }
  f.text("cursorLatest", page.cursorLatest);
  if (auto r = f.result(); !r) return base::Fail(r.error());
  return page;
}

}  // namespace

GrantsSyncResult SyncGrants(const base::Context& ctx, Client& client, store::Store& st, const base::Logger& log) {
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
    // Cursors are opaque and may hold "+", "&" or "=": they go into the query escaped.
    std::string path = "/v1/servers/" + client.ServerID() + "/grants?cursor=" +
                       boost::urls::encode(cursor, boost::urls::unreserved_chars);
    auto answer = client.getJSON(ctx, path, *token);
    if (!answer) return fail(answer.error());
    auto page = DecodePage(*answer);
    if (!page) return fail(page.error());

    if (!page->items.empty()) {
      auto enabled = st.UpsertGrants(ctx, page->items);
      if (!enabled) return fail(enabled.error());
      result.WatchSyncEnabled.insert(result.WatchSyncEnabled.end(), enabled->begin(), enabled->end());
      result.Applied += int(page->items.size());
      if (page->nextCursor) {
        cursor = *page->nextCursor;
        if (auto r = st.SetCloudState(ctx, GrantsCursorKey, cursor); !r) return fail(r.error());
        log.info(fmt::format("Grants synced — {} rows, cursor {}", page->items.size(), cursor));
        continue;
      }
    }
    if (!page->cursorLatest.empty() && page->cursorLatest != cursor) {
      if (auto r = st.SetCloudState(ctx, GrantsCursorKey, page->cursorLatest); !r) return fail(r.error());
    }
    return result;
  }
}

}  // namespace orvo::cloud
