// Store: the catalogue handle every subsystem is given: the catalogue database (orvo.db), the
// statistics database (stats.db), the store's clock and the optional WatchDirty callback.
// It holds no lock, no cache and no task; one instance is shared by reference and its
// operations may be called from any thread at once.
//
// How to add a store operation (one pattern for every group):
//  1. Record types go in their own header, src/store/<topic>.h (namespace orvo::store), never
//     here. Forward-declare the types your operations take or return in the block below.
//  2. Declare the operations as members in a section "// --- <topic> (<topic>.cpp) ---" of
//     class Store below (non-const, context first, spec names: ItemByID, UpsertGrants, ...).
//  3. Implement them in src/store/<topic>.cpp (include "store/store.h" and "store/<topic>.h")
//     and add the file to SOURCES in src/store/CMakeLists.txt. Callers include "store/store.h"
//     plus the topic header for the record types.
// Inside an operation: DB() / Stats() are the pools (see db/db.h for running a query);
// take now() once per call; a read-then-write uses BeginWrite(ctx), a multi-statement write
// that writes first uses DB().begin(ctx); call notifyWatchDirty() after a commit that marked
// user state for upload. Failures are returned unchanged unless the operation names a message.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"

// The probe's records, defined in mediafacts/media_facts.h.
namespace orvo::mediafacts {
struct MediaFacts;
struct ProbedChapter;
struct ProbedStream;
}  // namespace orvo::mediafacts

namespace orvo::store {

// Record types, defined in their topic headers.
struct ActivityRow;   // activity.h
struct ActivityPage;  // activity.h
struct SyncedGrant;  // grants.h
struct TaskState;    // tasks.h
enum class Database;  // maintenance.h
// catalogue write path: libraries, probed-file commit, containers, probe jobs, subtitle rows
struct Library;              // library.h
struct CreateLibraryParams;  // library.h
struct LibraryUpdate;        // library.h
struct DeletedLibrary;       // library.h
struct ProbedFile;           // probed_file.h
struct UpsertResult;         // probed_file.h
struct PartStat;             // probed_file.h
struct ShowPath;             // show_path.h
struct ShowPathIDs;          // show_path.h
struct ProbeJob;             // probe_job.h
struct ExternalSubtitle;     // subtitle_rows.h
struct ManagedSubtitle;      // subtitle_rows.h
struct DeletedSubtitle;      // subtitle_rows.h
// end of catalogue write path
// user state, watch sync and analysis rows
struct UserState;          // user_state.h
struct ExpiryOutcome;      // user_state.h
struct PendingWatchEvent;  // watch_sync.h
struct RemoteWatchState;   // watch_sync.h
struct ChapterRow;         // analysis_rows.h
struct MarkerRow;          // analysis_rows.h
struct CreditsMarkers;     // analysis_rows.h
struct PreviewsRow;        // analysis_rows.h
struct PartAnalysisRow;    // analysis_rows.h
struct PartRef;            // analysis_planning.h
struct AnalysisPart;       // analysis_planning.h
// end of user state, watch sync and analysis rows
// catalogue reads: item rows, pages, search, hubs, playback reads, browse filters, facets
struct ItemRow;       // item_rows.h
struct PartRow;       // item_rows.h
struct StreamRow;     // item_rows.h
struct ChildPage;     // item_rows.h
struct OnDeckRow;     // item_rows.h
struct ItemFilter;    // browse_filter.h
struct ItemOrder;     // browse_filter.h
struct LetterBucket;  // facets.h
struct Facets;        // facets.h
struct BrowseCaches;  // browse_caches.h
// A principal's allowed libraries: nullopt = every library, otherwise exactly these.
using AllowedLibs = std::optional<std::vector<int64_t>>;
// end of catalogue reads
// metadata: local assets, GUID apply and merges, provider apply, refresh queue, show apply
struct LocalFields;          // local_assets.h
struct LocalAsset;           // local_assets.h
struct PartTree;             // local_assets.h
struct MatchableItem;        // guid_apply.h
struct GuidApply;            // guid_apply.h
struct ApplyResult;          // guid_apply.h
struct ProviderApply;        // provider_apply.h
struct ProviderShowApply;    // provider_apply.h
struct ShowApplyResult;      // provider_apply.h
struct MappedShow;           // provider_apply.h
struct RefreshJob;           // refresh_queue.h
// end of metadata

// A set of row ids: no order, no repeats.
using IDSet = std::unordered_set<int64_t>;

class Store {
 public:
  // A store over the two pools, without WatchDirty.
  Store(std::shared_ptr<db::Pool> catalogue, std::shared_ptr<db::Pool> stats);

  // Sets the callback run after writes that mark user state for upload; it must not block.
  // Set once by the run command before the store is shared.
  void setWatchDirty(std::function<void()> fn) { watchDirty_ = std::move(fn); }
  // Replaces the clock (Unix epoch milliseconds); for tests.
  void setClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }

  // An immediate (write-locking) transaction on the catalogue: for writes that read first.
  base::Result<db::Tx> BeginWrite(const base::Context& ctx);

  // --- activity feed, stats.db (activity.cpp) ---
  // Appends the rows in one transaction and keeps only the 2500 newest.
  base::Result<void> AppendActivities(const base::Context& ctx, const std::vector<ActivityRow>& rows);
  base::Result<void> AppendActivity(const base::Context& ctx, const ActivityRow& row);
  // One page, newest first, and the number of rows in the feed.
  base::Result<ActivityPage> ListActivities(const base::Context& ctx, int64_t offset, int64_t limit);

  // --- server key/value state (server_state.cpp) ---
  // The value of a cloud_state key; "" when missing.
  base::Result<std::string> CloudState(const base::Context& ctx, std::string_view key);
  base::Result<void> SetCloudState(const base::Context& ctx, std::string_view key, std::string_view value);

  // --- grants mirror and accounts (grants.cpp) ---
  // Mirrors one page of grants; answers the principals whose watch sync this call switched on.
  base::Result<std::vector<std::string>> UpsertGrants(const base::Context& ctx, const std::vector<SyncedGrant>& grants);
  // Revokes every live grant (unclaiming).
  base::Result<void> RevokeAllGrants(const base::Context& ctx);
  // The principal's newest grant row, revoked or not; nullopt when none.
  base::Result<std::optional<SyncedGrant>> GrantForPrincipal(const base::Context& ctx, std::string_view principalID);
  // Display names of the distinct non-empty ids that have a non-empty name.
  base::Result<std::map<std::string, std::string>> DisplayNames(const base::Context& ctx,
                                                                const std::vector<std::string>& principalIDs);

  // --- task state and id sets (tasks.cpp) ---
  base::Result<std::map<std::string, TaskState>> TaskStates(const base::Context& ctx);
  base::Result<void> SetTaskResult(const base::Context& ctx, std::string_view name, int64_t runAt,
                                   std::string_view status, std::string_view detail, int64_t durationMs);
  base::Result<void> SetTaskStatus(const base::Context& ctx, std::string_view name, std::string_view status);
  // Whether an items row (live or soft-deleted) has this id.
  base::Result<bool> ItemRowExists(const base::Context& ctx, int64_t itemID);
  base::Result<IDSet> AllItemIDs(const base::Context& ctx);
  base::Result<IDSet> AllPartIDs(const base::Context& ctx);

  // --- database maintenance (maintenance.cpp) ---
  // Copies the database into path (absent or an empty file) by VACUUM INTO: a consistent
  // snapshot while writers go on.
  base::Result<void> SnapshotInto(const base::Context& ctx, Database which, const std::string& path);
  // Compacts the database in place: the search index merged (catalogue), the planner's
  // statistics refreshed, VACUUM, then a truncating checkpoint. Answers whether the checkpoint
  // was deferred because the database was busy.
  base::Result<bool> Compact(const base::Context& ctx, Database which);

  // --- libraries (libraries.cpp) ---
  // Creates the library with its folders (cleaned; ErrLocationTaken when a folder is taken,
  // or lies inside or around another library's folder).
  base::Result<Library> CreateLibrary(const base::Context& ctx, const CreateLibraryParams& p);
  // Every library, ascending by id, with folders and counts.
  base::Result<std::vector<Library>> Libraries(const base::Context& ctx);
  // One library; nullopt when no library has the id.
  base::Result<std::optional<Library>> LibraryByID(const base::Context& ctx, int64_t libraryID);

  // --- library administration (library_admin.cpp) ---
  // Changes the present fields and stamps updated_at; a missing library is no error.
  base::Result<void> UpdateLibrary(const base::Context& ctx, int64_t libraryID, const LibraryUpdate& u);
  // Adds a folder (cleaned); ErrLocationTaken when taken or overlapping another library's.
  base::Result<void> AddLocation(const base::Context& ctx, int64_t libraryID, std::string_view path);
  // Removes the library's folder with this path; a missing row is no error.
  base::Result<void> DeleteLocation(const base::Context& ctx, int64_t libraryID, std::string_view path);
  // Parts of the library's items at or below the folder (whole names, case-sensitive).
  base::Result<std::vector<int64_t>> PartsUnderPrefix(const base::Context& ctx, int64_t libraryID,
                                                      std::string_view folder);
  // Soft-deletes seasons, then shows, without live children; answers how many.
  base::Result<int64_t> PruneEmptyAncestors(const base::Context& ctx, int64_t libraryID);
  // Removes the library's soft-deleted items for good; answers their ids.
  base::Result<std::vector<int64_t>> EmptyTrash(const base::Context& ctx, int64_t libraryID);
  // Removes the library with all its items; Found is false when there was no such library.
  base::Result<DeletedLibrary> DeleteLibrary(const base::Context& ctx, int64_t libraryID);
  // Drops the match state of every item of the library; answers the rows removed.
  base::Result<int64_t> ResetMetadataState(const base::Context& ctx, int64_t libraryID);
  // Unix ms of the newest finished ("done" or "cancelled") scan run; 0 when none.
  base::Result<int64_t> LastFinishedScan(const base::Context& ctx, int64_t libraryID);

  // --- probed-file commit (probed_commit.cpp) ---
  // Commits one file on the caller's write transaction: finds, revives or creates its item
  // (never one of another library), replaces the media version at its path, writes its rows.
  base::Result<UpsertResult> UpsertProbedFile(const base::Context& ctx, db::Tx& tx, int64_t libraryID,
                                              std::string_view serverID, const ProbedFile& f);
  // Every part of the library's items (soft-deleted ones too), by path.
  base::Result<std::map<std::string, PartStat>> PartsByLibrary(const base::Context& ctx, int64_t libraryID);
  // Moves a part in place: new path, size and modification time; everything else stays.
  base::Result<void> MovePart(const base::Context& ctx, int64_t partID, std::string_view path, int64_t sizeBytes,
                              int64_t mtimeNs);
  // The same on the caller's write transaction from a walked file, its movie hash kept when the
  // file's is empty.
  base::Result<void> MovePartTx(const base::Context& ctx, db::Tx& tx, int64_t partID, const ProbedFile& f);
  // Deletes the media version holding the part, with its parts and streams, on the caller's
  // transaction (a moved file takes over the path).
  base::Result<void> DeletePartMediaTx(const base::Context& ctx, db::Tx& tx, int64_t partID);
  // Puts the item under its parent at the index, live again, on the caller's transaction.
  base::Result<void> PlaceItemTx(const base::Context& ctx, db::Tx& tx, int64_t itemID, int64_t parentID,
                                 std::optional<int> idx);

  // --- show and season containers (containers.cpp) ---
  // Finds, revives or creates an episode's show and season on the caller's write transaction.
  base::Result<ShowPathIDs> EnsureShowPath(const base::Context& ctx, db::Tx& tx, int64_t libraryID, const ShowPath& p);

  // --- probe jobs, re-probe and scan runs (probe_jobs.cpp) ---
  // The library's live parts below the probe version, optionally under a folder, by part id.
  base::Result<std::vector<ProbeJob>> PartsNeedingProbe(const base::Context& ctx, int64_t libraryID,
                                                        int probeVersion, std::string_view prefix);
  // The part's job when its item is live and it is below the version; nullopt otherwise.
  base::Result<std::optional<ProbeJob>> ProbeJobByPart(const base::Context& ctx, int64_t partID, int probeVersion);
  // Applies a probe result to the stored part in place (same part id) on the caller's transaction.
  base::Result<void> ApplyProbeTx(const base::Context& ctx, db::Tx& tx, const ProbeJob& job,
                                  mediafacts::MediaFacts& probe, bool keepFrameFacts, bool replaceChapters);
  // Replaces the part's embedded streams (sidecar and managed rows stay) and sets its probe
  // version; with keepFrameFacts the merged frame facts are written back into streams.
  base::Result<void> ReplacePartStreamsTx(const base::Context& ctx, db::Tx& tx, int64_t partID,
                                          std::vector<mediafacts::ProbedStream>& streams, int probeVersion,
                                          bool keepFrameFacts);
  // Opens a scan run of the library in stats.db; answers its id.
  base::Result<int64_t> StartScanRun(const base::Context& ctx, int64_t libraryID);
  // Closes the run: "done" without outcome, "cancelled" for a cancelled or expired context,
  // else "failed"; the outcome's text is stored for the last two.
  base::Result<void> FinishScanRun(const base::Context& ctx, int64_t runID, int64_t filesSeen, int64_t filesProbed,
                                   int64_t itemsAdded, int64_t itemsUpdated, int64_t itemsRemoved,
                                   const std::optional<base::Error>& outcome);
  // Stores a note as the run's error text unless it already holds one.
  base::Result<void> NoteScanRun(const base::Context& ctx, int64_t runID, std::string_view note);

  // --- part removal (part_removal.cpp) ---
  // Deletes the parts' media rows and soft-deletes every film and episode left without media;
  // answers how many items were soft-deleted.
  base::Result<int64_t> RemoveParts(const base::Context& ctx, const std::vector<int64_t>& partIDs);
  // Soft-deletes every film and episode of the catalogue that has no media left, on the
  // caller's transaction (after a commit replaced media); answers how many.
  base::Result<int64_t> TrashMedialessItemsTx(const base::Context& ctx, db::Tx& tx);

  // --- subtitle rows (subtitle_rows.cpp) ---
  // Sidecar subtitle rows of the library's parts, by part, in stream-index order.
  base::Result<std::map<int64_t, std::vector<ExternalSubtitle>>> ExternalSubtitlesByPart(const base::Context& ctx,
                                                                                         int64_t libraryID);
  // Replaces the part's sidecar rows (indexes from 1000) on the caller's transaction.
  base::Result<void> ReplaceExternalSubtitlesTx(const base::Context& ctx, db::Tx& tx, int64_t partID,
                                                const std::vector<ExternalSubtitle>& subs);
  // Sets the part's movie hash (NULL when empty) on the caller's transaction.
  base::Result<void> SetPartMovieHashTx(const base::Context& ctx, db::Tx& tx, int64_t partID,
                                        std::string_view movieHash);
  // Adds (or updates in place, by file path) a managed subtitle; answers its index (2000 and up).
  base::Result<int64_t> AddManagedSubtitle(const base::Context& ctx, int64_t partID, const ManagedSubtitle& sub);
  // Deletes the item's part's managed row with this index and clears the users' selections of it.
  base::Result<DeletedSubtitle> DeleteManagedSubtitle(const base::Context& ctx, int64_t itemID, int64_t partID,
                                                      int64_t streamIndex);
  // The part's movie hash; "" when none or no such part.
  base::Result<std::string> PartMovieHash(const base::Context& ctx, int64_t partID);
  // Whether a parts row has this id.
  base::Result<bool> PartExists(const base::Context& ctx, int64_t partID);
  // --- end of catalogue write path ---

  // --- user state and the playback timeline (user_state.cpp, timeline.cpp) ---
  // Upload bits and where WatchDirty is called: see user_state.h.
  // Applies one playback report ("ended", or a position at or past a positive threshold of a
  // positive duration, completes) and answers the row as read afterwards.
  base::Result<UserState> ApplyTimelineAt(const base::Context& ctx, std::string_view principalID, int64_t itemID,
                                          std::string_view state, int64_t positionMs, int64_t durationMs,
                                          int64_t thresholdMs);
  // The same with the threshold from a fraction of the duration (WatchedThresholdMs).
  base::Result<UserState> ApplyTimeline(const base::Context& ctx, std::string_view principalID, int64_t itemID,
                                        std::string_view state, int64_t positionMs, int64_t durationMs,
                                        double watchedFraction);
  // Records the last position of a playback that ended without a final report; a row written
  // after guardMs is left alone. Answers whether it wrote, also when the view log then failed.
  ExpiryOutcome ApplyTimelineExpiryAt(const base::Context& ctx, std::string_view principalID, int64_t itemID,
                                      int64_t positionMs, int64_t durationMs, int64_t thresholdMs, int64_t guardMs);
  ExpiryOutcome ApplyTimelineExpiry(const base::Context& ctx, std::string_view principalID, int64_t itemID,
                                    int64_t positionMs, int64_t durationMs, double watchedFraction, int64_t guardMs);
  // Marks watched or unwatched by hand.
  base::Result<void> SetWatched(const base::Context& ctx, std::string_view principalID, int64_t itemID, bool watched);
  // Sets the user's rating, or clears it with nullopt.
  base::Result<void> SetRating(const base::Context& ctx, std::string_view principalID, int64_t itemID,
                               std::optional<double> rating);
  // Preselects a stream by stream index (nullopt: no choice; subtitles -1: explicitly off).
  base::Result<void> SetAudioSelection(const base::Context& ctx, std::string_view principalID, int64_t itemID,
                                       std::optional<int64_t> streamIndex);
  base::Result<void> SetSubtitleSelection(const base::Context& ctx, std::string_view principalID, int64_t itemID,
                                          std::optional<int64_t> streamIndex);
  // The principal's state of the item; the empty state when there is none or the read fails.
  UserState userState(const base::Context& ctx, std::string_view principalID, int64_t itemID);
  // Whether a live item has the id within the allowed libraries (nullopt: all; empty: none).
  // A failed read is an error, never a missing item.
  base::Result<bool> ItemExists(const base::Context& ctx, int64_t itemID, const AllowedLibs& allowedLibraries);

  // --- watch-state sync bookkeeping (watch_sync.cpp) ---
  // Up to limit rows waiting for upload of users with a live opt-in, live films and episodes
  // with a canonical GUID only, oldest change first.
  base::Result<std::vector<PendingWatchEvent>> PendingWatchEvents(const base::Context& ctx, int64_t limit);
  // Clears the uploaded bits of each row, each only while its state_at / rated_at is unchanged.
  base::Result<void> ClearWatchPending(const base::Context& ctx, const std::vector<PendingWatchEvent>& events);
  // Applies one user's cloud state of a canonical GUID to every live item holding it, last
  // writer wins (ties keep the local row); appends the ids of the items it changed to changed,
  // also when it fails part-way (the changes made so far stay).
  base::Result<void> ApplyRemoteWatchState(const base::Context& ctx, std::string_view principalID,
                                           std::string_view canonicalGUID, const RemoteWatchState& state,
                                           std::vector<int64_t>& changed);

  // --- analysis rows (analysis_rows.cpp) ---
  // Replaces the part's chapters as a whole.
  base::Result<void> ReplaceChapters(const base::Context& ctx, int64_t partID,
                                     const std::vector<mediafacts::ProbedChapter>& chapters);
  // The part's chapters by index.
  base::Result<std::vector<ChapterRow>> ChaptersForPart(const base::Context& ctx, int64_t partID);
  // Replaces the part's detector markers of one type ("manual" rows stay); the markers' ID,
  // PartID, Type and CreatedAt are ignored.
  base::Result<void> ReplaceMarkers(const base::Context& ctx, int64_t partID, std::string_view type,
                                    const std::vector<MarkerRow>& markers);
  // The part's markers of both types by start, then id.
  base::Result<std::vector<MarkerRow>> MarkersForPart(const base::Context& ctx, int64_t partID);
  // The first and the final credits span of the preferred part, else of the lowest-numbered
  // part of the item that has credits spans.
  base::Result<CreditsMarkers> CreditsMarkersForItem(const base::Context& ctx, int64_t itemID,
                                                     int64_t preferredPartID);
  // Writes the part's preview manifest, replacing an older one.
  base::Result<void> SetPreviews(const base::Context& ctx, const PreviewsRow& row);
  base::Result<std::optional<PreviewsRow>> PreviewsForPart(const base::Context& ctx, int64_t partID);
  base::Result<void> DeletePreviews(const base::Context& ctx, int64_t partID);
  // Records one outcome ("ok", "failed", "skipped") in the ledger at now.
  base::Result<void> SetPartAnalysis(const base::Context& ctx, int64_t partID, std::string_view kind, int version,
                                     std::string_view paramsHash, std::string_view status, std::string_view detail);
  base::Result<std::optional<PartAnalysisRow>> PartAnalysis(const base::Context& ctx, int64_t partID,
                                                            std::string_view kind);
  // Deletes the part's ledger row of each kind, in order; stops at the first failure.
  base::Result<void> ClearPartAnalysis(const base::Context& ctx, int64_t partID, const std::vector<std::string>& kinds);

  // --- analysis planning reads (analysis_planning.cpp) ---
  // Live film and episode parts that need the kind (no ledger row, another version or
  // parameters hash, or failed below attemptBound with done_at before retryBefore), newest
  // items first, at most limit; episodesOnly keeps numbered episodes of seasons 1 and up.
  base::Result<std::vector<PartRef>> PartsNeedingAnalysis(const base::Context& ctx, std::string_view kind, int version,
                                                          std::string_view paramsHash, bool episodesOnly,
                                                          int64_t retryBefore, int attemptBound, int limit);
  // How many parts PartsNeedingAnalysis would select without a limit.
  base::Result<int64_t> CountPartsNeedingAnalysis(const base::Context& ctx, std::string_view kind, int version,
                                                  std::string_view paramsHash, bool episodesOnly,
                                                  int64_t retryBefore, int attemptBound);
  // One part (the lowest id) per live numbered episode of the season, by episode number.
  base::Result<std::vector<PartRef>> SeasonPartRefs(const base::Context& ctx, int64_t seasonID);
  // Every part of every live film or episode in the item's subtree, the item included.
  base::Result<std::vector<PartRef>> PartsUnderItem(const base::Context& ctx, int64_t itemID);
  // The part when its item is live; nullopt otherwise.
  base::Result<std::optional<PartRef>> PartRefByID(const base::Context& ctx, int64_t partID);
  // The part's facts for a job when its item is live; nullopt otherwise.
  base::Result<std::optional<AnalysisPart>> AnalysisPartByID(const base::Context& ctx, int64_t partID);
  // --- end of user state, watch sync and analysis rows ---

  // --- catalogue reads (item_rows.cpp, pages.cpp, search.cpp, hubs.cpp, playback_reads.cpp, facets.cpp) ---
  // Every read returns live items only, restricted to the allowed libraries, with the
  // principal's state, media tree, genres and ratings.
  // One item with its external ids; nullopt when missing, soft-deleted or not allowed.
  base::Result<std::optional<ItemRow>> ItemByID(const base::Context& ctx, std::string_view principalID, int64_t itemID,
                                                const AllowedLibs& allowed);
  // The number of top-level items of the library that pass the filter (may be null).
  base::Result<int64_t> CountLibraryItems(const base::Context& ctx, int64_t libraryID, const AllowedLibs& allowed,
                                          std::string_view principalID, const ItemFilter* filter);
  // One page of the library's top-level items under the filter (may be null) and the order.
  base::Result<std::vector<ItemRow>> ListLibraryItems(const base::Context& ctx, std::string_view principalID,
                                                      int64_t libraryID, const AllowedLibs& allowed,
                                                      const ItemFilter* filter, const ItemOrder& order, int64_t offset,
                                                      int64_t limit);
  // One page of the item's children by index (then id) and their total; limit 0 counts only.
  base::Result<ChildPage> ListChildren(const base::Context& ctx, std::string_view principalID, int64_t parentID,
                                       const AllowedLibs& allowed, bool desc, int64_t offset, int64_t limit);
  // Films and shows whose title has a word beginning with each word of the query, best first.
  base::Result<std::vector<ItemRow>> SearchItems(const base::Context& ctx, std::string_view principalID,
                                                 std::string_view query, const AllowedLibs& allowed, int64_t limit);
  // Items holding the canonical GUID as their own or as their match's, by library then id.
  base::Result<std::vector<ItemRow>> ItemsByCanonicalGUID(const base::Context& ctx, std::string_view principalID,
                                                          std::string_view guid, const AllowedLibs& allowed);
  // The episodes numbered season/episode of the shows that hold the GUID.
  base::Result<std::vector<ItemRow>> EpisodesByShowGUID(const base::Context& ctx, std::string_view principalID,
                                                        std::string_view showGUID, int64_t season, int64_t episode,
                                                        const AllowedLibs& allowed);
  // The hub "recently-added": top-level items by their newest live episode or their own time.
  base::Result<std::vector<ItemRow>> HubItems(const base::Context& ctx, std::string_view principalID,
                                              std::string_view hub, const AllowedLibs& allowed, int64_t limit);
  // Per show the episode to resume or the next to watch, and unfinished films; newest first.
  base::Result<std::vector<OnDeckRow>> ContinueWatching(const base::Context& ctx, std::string_view principalID,
                                                        const AllowedLibs& allowed, int64_t cutoff, int64_t limit);
  // The next-up card of a show or (season = true) a season; no library check (callers read the
  // show or season with ItemByID first).
  base::Result<std::optional<OnDeckRow>> NextUpFor(const base::Context& ctx, std::string_view principalID,
                                                   int64_t itemID, bool season);
  // The part's file when its item is live and allowed (no streams).
  base::Result<std::optional<PartRow>> PartForPlayback(const base::Context& ctx, int64_t partID,
                                                       const AllowedLibs& allowed);
  // One subtitle stream of a part by stream index (callers found the part first).
  base::Result<std::optional<StreamRow>> SubtitleStreamForPart(const base::Context& ctx, int64_t partID,
                                                               int64_t streamIndex);
  // Item counts per first letter of the sort title under the filter: 28 buckets "#", a-z, "~".
  base::Result<std::vector<LetterBucket>> LetterBuckets(const base::Context& ctx, int64_t libraryID,
                                                        const AllowedLibs& allowed, std::string_view principalID,
                                                        const ItemFilter* filter);
  // The library's filter values with their item counts, and its unmatched and unplayed counts.
  base::Result<Facets> LibraryFacets(const base::Context& ctx, int64_t libraryID, std::string_view libraryType,
                                     const AllowedLibs& allowed, std::string_view principalID);
  // --- end of catalogue reads ---

  // --- metadata: local assets and NFO fields (local_assets.cpp) ---
  // Live items' parts of the library, by path, with their place in the item tree.
  base::Result<std::map<std::string, PartTree>> PartsWithHierarchy(const base::Context& ctx, int64_t libraryID);
  // The same for the parts of the item, its children and grandchildren.
  base::Result<std::map<std::string, PartTree>> PartsByItemSubtree(const base::Context& ctx, int64_t itemID);
  // Provenance rows of the library's items (deleted ones too), by item and kind.
  base::Result<std::map<int64_t, std::map<std::string, LocalAsset>>> LocalAssetsByLibrary(const base::Context& ctx,
                                                                                        int64_t libraryID);
  // The kinds of the item's provenance rows.
  base::Result<std::set<std::string>> LocalAssetKindsOf(const base::Context& ctx, int64_t itemID);
  // Whether a stream of the item's media is an attached picture (embedded cover art).
  base::Result<bool> ItemHasEmbeddedArt(const base::Context& ctx, int64_t itemID);
  // Inserts or overwrites the item's provenance row of the asset's kind.
  base::Result<void> UpsertLocalAssetTx(const base::Context& ctx, db::Tx& tx, const LocalAsset& asset);
  base::Result<void> DeleteLocalAssetTx(const base::Context& ctx, db::Tx& tx, int64_t itemID, std::string_view kind);
  // Stamps the item's updated_at.
  base::Result<void> TouchItemTx(const base::Context& ctx, db::Tx& tx, int64_t itemID);
  // Deletes the item's match state: unmatched, out of the refresh queue.
  base::Result<void> ResetItemMetadataStateTx(const base::Context& ctx, db::Tx& tx, int64_t itemID);
  // Writes an NFO's present fields, external ids and (when listed) genres onto the item.
  base::Result<void> ApplyLocalFieldsTx(const base::Context& ctx, db::Tx& tx, int64_t itemID,
                                        const std::optional<LocalFields>& fields);

  // --- metadata: matchable items and GUID apply (guid_apply.cpp, merge.cpp) ---
  // The library's live, unmatched films and shows by id, with external ids and first part path.
  base::Result<std::vector<MatchableItem>> MatchableItems(const base::Context& ctx, int64_t libraryID);
  // One live film or show, matched or not; nullopt when there is none.
  base::Result<std::optional<MatchableItem>> MatchableItemByID(const base::Context& ctx, int64_t itemID);
  // The item's canonical GUID from its match state; "" when unmatched.
  base::Result<std::string> ItemProviderGUID(const base::Context& ctx, int64_t itemID);
  // Records a match decision; a same-library holder of the GUID absorbs the item (ErrNoRows
  // for an unknown item, ErrEmptyGUID without a GUID).
  base::Result<ApplyResult> ApplyProviderGuid(const base::Context& ctx, int64_t itemID, const GuidApply& g);
  // Deletes the item's match state.
  base::Result<void> ResetItemMetadataState(const base::Context& ctx, int64_t itemID);

  // --- metadata: provider metadata apply (provider_apply.cpp) ---
  // Writes a refreshed movie's metadata (its NFO fields win) and takes it out of the queue.
  base::Result<void> ApplyProviderMetadata(const base::Context& ctx, int64_t itemID, const ProviderApply& rec);
  // A chosen match with its metadata in one step (may merge like ApplyProviderGuid).
  base::Result<ApplyResult> ApplyProviderMatch(const base::Context& ctx, int64_t itemID, const ProviderApply& rec);

  // --- metadata: refresh queue (refresh_queue.cpp) ---
  // Up to limit due entries, person-requested first, then by match time; with libraryID > 0
  // only that library's and person-requested ones; inFlight ids excluded. Writes nothing.
  base::Result<std::vector<RefreshJob>> NextRefreshItems(const base::Context& ctx, int64_t nowMs, int limit,
                                                         const std::vector<int64_t>& inFlight, int64_t libraryID);
  base::Result<bool> HasDueRefresh(const base::Context& ctx, int64_t libraryID, int64_t nowMs);
  // Queues a matched item now with at least the priority; false when it has no match state.
  base::Result<bool> RequestRefresh(const base::Context& ctx, int64_t itemID, int64_t priority);
  // Queues every live matched item of the library; answers how many.
  base::Result<int64_t> RequestLibraryRefresh(const base::Context& ctx, int64_t libraryID);
  // Re-queues up to limit of the oldest fetched, unqueued entries fetched before cutoffMs;
  // answers the count per library.
  base::Result<std::map<int64_t, int64_t>> ResetStaleMetadataState(const base::Context& ctx, int64_t cutoffMs,
                                                                   int limit);
  // Records a failed fetch (attempts so far, earliest retry); the entry stays queued.
  base::Result<void> RefreshFailed(const base::Context& ctx, int64_t itemID, int64_t attempts, int64_t afterMs);
  base::Result<void> ClearRefresh(const base::Context& ctx, int64_t itemID);
  // Dequeues the item only when a person asked for it; answers whether it did.
  base::Result<bool> ClearRequestedRefresh(const base::Context& ctx, int64_t itemID);
  // Dequeues every queued entry of the library (deleted items too); answers how many.
  base::Result<int64_t> ClearLibraryRefresh(const base::Context& ctx, int64_t libraryID);
  // Queued live items per library (back-off and every item type included).
  base::Result<std::map<int64_t, int64_t>> PendingRefreshCounts(const base::Context& ctx);
  base::Result<bool> RefreshPending(const base::Context& ctx, int64_t itemID);

  // --- metadata: show match apply (show_apply.cpp) ---
  // Writes a show's match and metadata and hands them to its seasons and episodes by number.
  base::Result<ShowApplyResult> ApplyProviderShowMatch(const base::Context& ctx, int64_t showID,
                                                       const ProviderShowApply& rec);
  // The parent's live numbered children: index -> id.
  base::Result<std::map<int64_t, int64_t>> ChildIndexes(const base::Context& ctx, int64_t parentID);
  // The library's matched live shows with a live episode that still has a local GUID.
  base::Result<std::vector<MappedShow>> ShowsNeedingChildMap(const base::Context& ctx, int64_t libraryID);
  // --- end of metadata ---

 private:
  // The catalogue pool (orvo.db).
  db::Pool& DB() const { return *db_; }
  // The statistics pool (stats.db).
  db::Pool& Stats() const { return *stats_; }
  // The store's clock: wall-clock Unix epoch milliseconds.
  int64_t now() const { return clock_(); }
  // Calls WatchDirty when set.
  void notifyWatchDirty() const {
    if (watchDirty_) watchDirty_();
  }
  base::Result<IDSet> idSet(const base::Context& ctx, std::string_view query);
  db::Pool& pool(Database which) const;
  // A page of the ids idSQL matches in the seeded shuffle of "random".
  base::Result<std::vector<ItemRow>> shuffledPage(const base::Context& ctx, std::string_view principalID,
                                                  const std::string& idSQL, const db::Values& values, uint32_t seed,
                                                  int64_t offset, int64_t limit);
  // LibraryFacets without its cache.
  base::Result<Facets> computeFacets(const base::Context& ctx, int64_t libraryID, std::string_view libraryType,
                                     const AllowedLibs& allowed, std::string_view principalID);

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<db::Pool> stats_;
  std::function<void()> watchDirty_;
  std::function<int64_t()> clock_;
  // Whole-library reads as last computed; shared by copies of the store.
  std::shared_ptr<BrowseCaches> caches_;
};

}  // namespace orvo::store
