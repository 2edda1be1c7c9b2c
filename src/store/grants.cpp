/*
 * Keeps the grants table and the accounts table beside it, and reads a principal's grant, its
 * library scope and display names back out. Grants come in as batches through UpsertGrants, which
 * writes a batch in one transaction, marks watch state for upload where an opt-in is new, and
 * reports the principals whose opt-in went live. Revoking keeps the rows, so a lookup can still
 * return a revoked grant. Names are read from accounts, which each upsert refreshes along with the
 * grant.
 */
#include "store/grants.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <set>

#include "store/server_state_store.h"

namespace orvo::store {

// "[3,7]" gives the list 3, 7 and "[]" an empty list, which means no library at all; callers must
// not confuse that with nullopt.
base::Result<std::optional<std::vector<int64_t>>> SyncedGrant::AllowedLibraries() const {
  if (LibraryIDs == "*") return std::nullopt;
  auto fail = [&](std::string_view cause) {
    return base::Fail("grant " + GrantID + " library_ids: " + std::string(cause));
  };
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(LibraryIDs, ec);
  if (ec) return fail(ec.message());
  // Anything but an array (null included) is refused rather than read as "all libraries".
  if (!v.is_array()) return fail("not a JSON array of library ids");
  std::vector<int64_t> ids;
  for (const auto& e : v.as_array()) {
    // A number with a fraction or exponent parses as a double, so "[3.0]" is refused like
    // "[\"3\"]".
    if (e.is_int64()) {
      ids.push_back(e.as_int64());
    } else if (e.is_uint64() && e.as_uint64() <= uint64_t(INT64_MAX)) {
      ids.push_back(static_cast<int64_t>(e.as_uint64()));
    } else {
      // One bad element fails the whole list; dropping it would quietly change what the grant
      // covers.
      return fail("not a JSON array of library ids");
    }
  }
  return std::optional<std::vector<int64_t>>(std::move(ids));
}

// The returned ids are principals that had no live opt-in just before their grant was written. Two
// new opt-in grants for one principal in a batch report it once, since the second already sees the
// first's row. A failure on any grant returns before the commit, so none of the batch is kept.
base::Result<std::vector<std::string>> ServerStateStore::UpsertGrants(const base::Context& ctx,
                                                                      const std::vector<SyncedGrant>& grants) {
  std::vector<std::string> switchedOn;
  if (grants.empty()) return switchedOn;
  int64_t at = now();
  auto tx = DB().begin(ctx);
  if (!tx) return base::Fail(tx.error());
  bool marked = false;
  for (const auto& g : grants) {
    // Both the marking and the count below must run before this grant's own upsert: afterwards its
    // row would count as a live opt-in, and a new one would go unnoticed.
    if (g.WatchSync && !g.Revoked) {
      // Mark the principal's existing state for upload unless an opt-in is already live.
      auto m = tx->Exec(
          "UPDATE user_item_state SET sync_pending = sync_pending"
          " | (CASE WHEN watched = 1 OR view_count > 0 THEN 1 ELSE 0 END)"
          " | (CASE WHEN rating IS NOT NULL THEN 2 ELSE 0 END)"
          " WHERE principal_id = ? AND (watched = 1 OR view_count > 0 OR rating IS NOT NULL)"
          " AND NOT EXISTS (SELECT 1 FROM grants WHERE principal_id = ? AND revoked = 0 AND watch_sync = 1)",
          g.PrincipalID, g.PrincipalID);
      if (!m) return base::Fail(m.error());
      if (*m > 0) marked = true;
      // The number of marked rows can't show a new opt-in, as a principal with no watch state
      // marks none, so the live grants are counted.
      int64_t live = 0;
      {
        auto q = tx->Query("SELECT COUNT(*) FROM grants WHERE principal_id = ? AND revoked = 0 AND watch_sync = 1",
                           g.PrincipalID);
        if (!q) return base::Fail(q.error());
        if (auto r = q->One([&](const db::Row& row) { live = row.Int64(0); }); !r) return base::Fail(r.error());
      }
      if (live == 0) switchedOn.push_back(g.PrincipalID);
    }
    // A known grant_id keeps the principal_id it was first stored with; the other columns take the
    // new values.
    auto up = tx->Exec(
        "INSERT INTO grants(grant_id, principal_id, user_type, display_name, library_ids, restrictions, revoked,"
        " version, updated_at, watch_sync) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
        " ON CONFLICT(grant_id) DO UPDATE SET user_type = excluded.user_type, display_name = excluded.display_name,"
        " library_ids = excluded.library_ids, restrictions = excluded.restrictions, revoked = excluded.revoked,"
        " version = excluded.version, updated_at = excluded.updated_at, watch_sync = excluded.watch_sync",
        g.GrantID, g.PrincipalID, g.UserType, g.DisplayName, g.LibraryIDs, g.Restrictions, g.Revoked, g.Version, at,
        g.WatchSync);
    if (!up) return base::Fail(up.error());
    // Written for revoked grants too. When a batch holds several grants of one principal, the last
    // one sets the name.
    auto acct = tx->Exec(
        "INSERT INTO accounts(principal_id, display_name, user_type, updated_at) VALUES (?, ?, ?, ?)"
        " ON CONFLICT(principal_id) DO UPDATE SET display_name = excluded.display_name,"
        " user_type = excluded.user_type, updated_at = excluded.updated_at",
        g.PrincipalID, g.DisplayName, g.UserType, at);
    if (!acct) return base::Fail(acct.error());
  }
  if (auto r = tx->Commit(); !r) return base::Fail(r.error());
  // Sent after the commit, as the marks can't be seen outside the transaction before it.
  if (marked) notifyWatchDirty();
  return switchedOn;
}

// Clearing these flags means a later grant with watch sync counts as a new opt-in again. Rows
// already revoked keep their updated_at.
base::Result<void> ServerStateStore::RevokeAllGrants(const base::Context& ctx) {
  auto r = DB().Exec(ctx, "UPDATE grants SET revoked = 1, watch_sync = 0, updated_at = ? WHERE revoked = 0", now());
  if (!r) return base::Fail(r.error());
  return {};
}

// Takes the most recently updated grant, revoked or not, so the caller has to check Revoked. A
// principal without grants gives nullopt.
base::Result<std::optional<SyncedGrant>> ServerStateStore::GrantForPrincipal(const base::Context& ctx,
                                                                             std::string_view principalID) {
  auto st = DB().Query(ctx,
                       "SELECT grant_id, user_type, display_name, library_ids, restrictions, revoked, version,"
                       " watch_sync FROM grants WHERE principal_id = ? ORDER BY updated_at DESC LIMIT 1",
                       principalID);
  if (!st) return base::Fail(st.error());
  std::optional<SyncedGrant> grant;
  auto r = st->One([&](const db::Row& row) {
    // Filled by position: the values must follow the order of SyncedGrant's fields, and the
    // indexes the order of the SELECT.
    grant = SyncedGrant{row.Text(0), std::string(principalID),
                        row.Text(1), row.Text(2),
                        row.Text(3), row.Text(4),
                        row.Flag(5), row.Int64(6),
                        row.Flag(7)};
  });
  if (!r) return base::Fail(r.error());
  return grant;
}

// Ids without an account or with an empty name are left out of the map, so callers need a fallback
// for them.
base::Result<std::map<std::string, std::string>> ServerStateStore::DisplayNames(
    const base::Context& ctx, const std::vector<std::string>& principalIDs) {
  std::map<std::string, std::string> names;
  if (principalIDs.empty()) return names;
  auto conn = DB().Conn(ctx);
  if (!conn) return base::Fail(conn.error());
  // The views point into principalIDs, which outlives the set.
  std::set<std::string_view> seen;
  for (const auto& id : principalIDs) {
    if (id.empty() || !seen.insert(id).second) continue;
    auto st = conn->Query("SELECT display_name FROM accounts WHERE principal_id = ?", id);
    if (!st) return base::Fail(st.error());
    std::string name;
    if (auto r = st->One([&](const db::Row& row) { name = row.Text(0); }); !r) return base::Fail(r.error());
    if (!name.empty()) names.emplace(id, std::move(name));
  }
  return names;
}

}  // namespace orvo::store
