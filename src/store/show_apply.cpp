// Show match apply: the provider's show, seasons and episodes written onto the scanned rows,
// seasons and episodes found by their numbers.
#include <fmt/format.h>

#include "store/metadata_store.h"
#include "store/metadata_tx.h"
#include "store/provider_apply.h"
#include "store/watch_sync.h"

namespace orvo::store {

namespace {

// Used both inside a transaction and directly on the pool, so both reads agree on what counts as a
// child. Deleted rows and rows without a number are left out, because the number becomes the map
// key.
constexpr std::string_view childIndexSQL =
    "SELECT idx, id FROM items WHERE parent_id = ? AND deleted_at IS NULL AND idx IS NOT NULL";

// Takes the query's result unchecked, so that both callers can pass theirs straight in and a
// failed query comes back as this function's error. If two children share a number, the row read
// last stays in the map.
base::Result<std::map<int64_t, int64_t>> scanChildIndex(base::Result<db::Stmt> st) {
  if (!st) return base::Fail(st.error());
  std::map<int64_t, int64_t> out;
  auto done = st->Each([&](const db::Row& r) { out[r.Int64(0)] = r.Int64(1); });
  if (!done) return base::Fail(done.error());
  return out;
}

base::Result<std::map<int64_t, int64_t>> childIndex(db::Tx& tx, int64_t parentID) {
  return scanChildIndex(tx.Query(childIndexSQL, parentID));
}

// An episode's sort title: ASCII capitals lowered, other characters kept, bytes that are not
// UTF-8 replaced by U+FFFD.
std::string episodeSortTitle(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  size_t i = 0;
  while (i < title.size()) {
    auto c = static_cast<unsigned char>(title[i]);
    if (c < 0x80) {
      // Compares with the ASCII range itself rather than calling tolower, so the result does not
      // depend on the process locale.
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      ++i;
      continue;
    }
    // Length and first-continuation bounds of a well-formed sequence led by c.
    size_t n = 0;
    // The second byte has a narrower range after four lead bytes: E0 needs A0 or more and F0 needs
    // 90 or more, which rules out overlong forms; ED allows up to 9F, which rules out surrogates;
    // F4 allows up to 8F, which ends at U+10FFFF. Leads outside the three ranges below, such as C0
    // or a stray continuation byte, leave n at 0.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    // The length test comes before the loop reads ahead, so a sequence cut off by the end of the
    // title counts as malformed and no byte past the end is read.
    bool ok = n > 0 && i + n <= title.size();
    for (size_t k = 1; ok && k < n; ++k) {
      auto b = static_cast<unsigned char>(title[i + k]);
      ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    }
    if (ok) {
      out.append(title.substr(i, n));
      i += n;
    } else {
      // Only the lead byte is replaced and skipped, so the bytes after it are examined again on
      // their own. The bytes E2 41 give U+FFFD and then "a": the broken lead does not swallow the
      // capital behind it.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Writes the provider's title and summary onto a season row. The GUID is written only if
// guidAvailable allows it for this row; otherwise NULL is bound and COALESCE keeps the GUID the
// row has, while the other fields are still updated. Title and summary are taken by value because
// the local overlay works on them before they are stored.
base::Result<void> applyContainerMetadata(db::Tx& tx, int64_t seasonID, const std::string& guid, std::string title,
                                          int64_t nowMs, std::string summary) {
  auto available = guidAvailable(tx, guid, seasonID);
  if (!available) return base::Fail(available.error());
  if (auto r = overlayLocalContainer(tx, seasonID, title, summary); !r) return base::Fail(r.error());
  // Checked after the overlay, so the fallback applies only if the title is still empty once local
  // data has had its turn.
  if (title.empty()) title = "Season";
  auto r = tx.Exec("UPDATE items SET guid = COALESCE(?, guid), title = ?, summary = ?, updated_at = ? WHERE id = ?",
                   *available ? std::optional<std::string_view>(guid) : std::nullopt, title, summary, nowMs, seasonID);
  if (!r) return base::Fail(r.error());
  return {};
}

// Writes one provider episode and returns the id of the row that now stands for it, which differs
// from episodeID after a merge. A GUID that is free or already on this row is written. One held by
// another row of the same library merges the two rows. One held in another library is left there:
// this row keeps its own GUID and still gets the remaining fields.
base::Result<int64_t> applyEpisode(db::Tx& tx, int64_t episodeID, int64_t libraryID, ProviderEpisodeApply ep,
                                   int64_t nowMs) {
  int64_t target = episodeID;
  bool takeGUID = false, newIdentity = false;
  if (!ep.GUID.empty()) {
    auto holder = guidHolder(tx, ep.GUID);
    if (!holder) return base::Fail(holder.error());
    // With no holder both flags become true; when the row already holds the GUID only takeGUID
    // does, which is how a re-applied match is told from a new identity.
    if (!*holder || (*holder)->id == episodeID) {
      takeGUID = true;
      newIdentity = !*holder;
    } else if ((*holder)->libraryID == libraryID) {
      // The kept episode stands in from here on; the merge has marked its state for upload.
      if (auto m = mergeItems(tx, (*holder)->id, episodeID, nowMs); !m) return base::Fail(m.error());
      // For example, if scanned row 40 matches a GUID held by row 12, then 40 is merged into 12
      // and the rest of the function writes to 12. takeGUID stays false because row 12 already
      // carries the GUID.
      target = (*holder)->id;
    }
  }
  // The record's fields land on the surviving row; its NFO fields win over them.
  if (auto r = overlayLocalEpisode(tx, target, ep); !r) return base::Fail(r.error());
  // The fallback must come before the update, since the sort title is derived from the same field:
  // an untitled episode 7 is stored as "Episode 7" and sorts as "episode 7".
  if (ep.Title.empty()) ep.Title = fmt::format("Episode {}", ep.Idx);
  auto r = tx.Exec(
      "UPDATE items SET guid = COALESCE(?, guid), title = ?, sort_title = ?, summary = ?, air_date = ?, year = ?,"
      " updated_at = ? WHERE id = ?",
      takeGUID ? std::optional<std::string_view>(ep.GUID) : std::nullopt, ep.Title, episodeSortTitle(ep.Title),
      ep.Summary, db::NullIfEmpty(ep.AirDate), ep.Year, nowMs, target);
  if (!r) return base::Fail(r.error());
  // Only a new identity sends the users' state up again; the same GUID re-applied does not.
  if (newIdentity) {
    if (auto m = markWatchPending(tx, target); !m) return base::Fail(m.error());
  }
  return target;
}

// Records the match and ends any pending refresh by setting the four refresh columns to zero. On
// an existing row matched_at is left out of the update, so it keeps the time of the first match
// while refreshed_at moves with each apply.
base::Result<void> upsertMetadataState(db::Tx& tx, int64_t showID, const ProviderShowApply& rec, int64_t nowMs) {
  const ProviderApply& s = rec.Show;
  auto r = tx.Exec(
      "INSERT INTO item_metadata_state(item_id, provider_base, provider_guid, match_score, metadata_etag,"
      " images_etag, matched_at, refreshed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"
      " ON CONFLICT(item_id) DO UPDATE SET provider_base = excluded.provider_base,"
      " provider_guid = excluded.provider_guid, match_score = excluded.match_score,"
      " metadata_etag = excluded.metadata_etag, images_etag = excluded.images_etag,"
      " refreshed_at = excluded.refreshed_at, refresh_pending = 0, refresh_priority = 0, refresh_after = 0,"
      " refresh_attempts = 0",
      showID, s.ProviderBase, s.GUID, s.Score, s.MetadataETag, s.ImagesETag, nowMs, nowMs);
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace

// Applies a whole show record in one write transaction, so a failure at any season or episode
// returns before the commit. Seasons and episodes are only looked up here, not created: numbers
// without a scanned row are passed over and are absent from the result's maps.
base::Result<ShowApplyResult> MetadataStore::ApplyProviderShowMatch(const base::Context& ctx, int64_t showID,
                                                                    const ProviderShowApply& rec) {
  auto tx = BeginWrite(ctx);
  if (!tx) return base::Fail(tx.error());
  // Read once, so that the show, its seasons, its episodes and the match state all carry the same
  // time.
  int64_t t = now();
  std::optional<int64_t> libraryID;
  {
    auto st = tx->Query("SELECT library_id FROM items WHERE id = ?", showID);
    if (!st) return base::Fail(st.error());
    auto one = st->One([&](const db::Row& r) { libraryID = r.Int64(0); });
    if (!one) return base::Fail(one.error());
  }
  if (!libraryID) return base::Fail(ErrNoRows);
  ShowApplyResult res;
  res.ShowID = showID;
  // The check runs inside the write transaction, so no other writer can add a match between it and
  // the writes below. A skipped result carries only ShowID and Skipped, and nothing has been
  // written.
  if (rec.Show.IfUnmatched) {
    auto matched = hasMetadataState(*tx, showID);
    if (!matched) return base::Fail(matched.error());
    if (*matched) {
      res.Skipped = true;
      return res;
    }
  }
  // The show's canonical GUID goes into its match state, which cannot hold an empty one.
  if (rec.Show.GUID.empty()) return base::Fail(ErrEmptyGUID);

  auto available = guidAvailable(*tx, rec.Show.GUID, showID);
  if (!available) return base::Fail(available.error());
  // A copy, because rec is const and the overlay changes fields. The item row, external ids,
  // ratings and genres are then written from the overlaid copy.
  ProviderApply show = rec.Show;
  if (auto r = overlayLocalFields(*tx, showID, show); !r) return base::Fail(r.error());
  if (auto r = applyItemFields(*tx, showID, show, *available, t); !r) return base::Fail(r.error());
  if (auto r = replaceExternalIDs(*tx, showID, show.ExternalIDs); !r) return base::Fail(r.error());
  if (auto r = replaceRatings(*tx, showID, show.Ratings); !r) return base::Fail(r.error());
  if (auto r = replaceGenres(*tx, showID, show.Genres); !r) return base::Fail(r.error());
  // Takes rec rather than the overlaid copy, so the state holds the provider's own GUID, score and
  // etags. It is written even when the show row could not take the GUID.
  if (auto r = upsertMetadataState(*tx, showID, rec, t); !r) return base::Fail(r.error());

  auto seasons = childIndex(*tx, showID);
  if (!seasons) return base::Fail(seasons.error());
  for (const auto& season : rec.Seasons) {
    auto found = seasons->find(season.Idx);
    if (found == seasons->end()) continue;
    int64_t seasonID = found->second;
    res.SeasonIDs[season.Idx] = seasonID;
    if (auto r = applyContainerMetadata(*tx, seasonID, season.GUID, season.Title, t, season.Summary); !r) {
      return base::Fail(r.error());
    }
    auto episodes = childIndex(*tx, seasonID);
    if (!episodes) return base::Fail(episodes.error());
    for (const auto& ep : season.Episodes) {
      auto e = episodes->find(ep.Idx);
      if (e == episodes->end()) continue;
      auto id = applyEpisode(*tx, e->second, *libraryID, ep, t);
      if (!id) return base::Fail(id.error());
      // Stores the id that applyEpisode returned, not the one from the index, because after a
      // merge the scanned row is no longer the one that stands for the episode.
      res.EpisodeIDs[{season.Idx, ep.Idx}] = *id;
    }
  }
  if (auto c = tx->Commit(); !c) return base::Fail(c.error());
  return res;
}

base::Result<std::map<int64_t, int64_t>> MetadataStore::ChildIndexes(const base::Context& ctx, int64_t parentID) {
  return scanChildIndex(DB().Query(ctx, childIndexSQL, parentID));
}

base::Result<std::vector<MappedShow>> MetadataStore::ShowsNeedingChildMap(const base::Context& ctx, int64_t libraryID) {
  auto st = DB().Query(ctx,
                       "SELECT sh.id, s.provider_guid, s.provider_base FROM items sh"
                       " JOIN item_metadata_state s ON s.item_id = sh.id"
                       " WHERE sh.library_id = ? AND sh.metadata_type = 'show' AND sh.deleted_at IS NULL"
                       " AND EXISTS (SELECT 1 FROM items se JOIN items e ON e.parent_id = se.id"
                       " WHERE se.parent_id = sh.id AND e.library_id = sh.library_id AND e.deleted_at IS NULL"
                       " AND e.metadata_type = 'episode' AND substr(e.guid, 1, 8) = 'local://')"
                       " ORDER BY sh.id",
                       libraryID);
  if (!st) return base::Fail(st.error());
  std::vector<MappedShow> out;
  auto done = st->Each([&](const db::Row& r) { out.push_back(MappedShow{r.Int64(0), r.Text(1), r.Text(2)}); });
  if (!done) return base::Fail(done.error());
  return out;
}

}  // namespace orvo::store
