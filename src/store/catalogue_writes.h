// CatalogueWrites: the catalogue's write side: creating and administering libraries, the
// scanner's commits (probed files, show and season containers, moves, re-probes, part removal,
// sidecar and managed subtitle rows) and the scan runs in stats.db, with the reads that path
// needs for itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"
#include "store/store_handle.h"

// The probe's records, defined in mediafacts/media_facts.h.
namespace orvo::mediafacts {
struct MediaFacts;
struct ProbedStream;
}  // namespace orvo::mediafacts

namespace orvo::store {

// Record types, defined in their topic headers.
struct Library;              // library.h
struct CreateLibraryParams;  // library.h
struct LibraryUpdate;        // library.h
struct DeletedLibrary;       // library.h
struct ProbedFile;           // probed_file.h
struct UpsertResult;         // probed_file.h
struct PartStat;             // probed_file.h
struct PartDisk;             // probed_file.h
struct ShowPath;             // show_path.h
struct ShowPathIDs;          // show_path.h
struct ProbeJob;             // probe_job.h
struct PartFile;             // probe_job.h
struct ExternalSubtitle;     // subtitle_rows.h
struct ManagedSubtitle;      // subtitle_rows.h
struct DeletedSubtitle;      // subtitle_rows.h

class CatalogueWrites : public virtual StoreHandle {
 public:
  // --- libraries (libraries.cpp) ---
  // Creates the library with its folders (cleaned; ErrLocationTaken when a folder is taken,
  // or lies inside or around another library's folder).
  base::Result<Library> CreateLibrary(const base::Context& ctx, const CreateLibraryParams& p);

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
  // Whether the library has a live season or show without live children.
  base::Result<bool> HasEmptyAncestors(const base::Context& ctx, int64_t libraryID);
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
  // Records the disk that each part's file lies on, in one write transaction.
  base::Result<void> SetPartDisks(const base::Context& ctx, const std::vector<PartDisk>& disks);
  // The disks recorded for the library's parts below a folder.
  base::Result<std::set<std::string>> DisksUnder(const base::Context& ctx, int64_t libraryID, std::string_view folder);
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
  base::Result<std::vector<ProbeJob>> PartsNeedingProbe(const base::Context& ctx, int64_t libraryID, int probeVersion,
                                                        std::string_view prefix);
  // The part's job when its item is live and it is below the version; nullopt otherwise.
  base::Result<std::optional<ProbeJob>> ProbeJobByPart(const base::Context& ctx, int64_t partID, int probeVersion);
  // Applies a probe result to the stored part in place (same part id) on the caller's
  // transaction, recording the file it read as the part's file.
  base::Result<void> ApplyProbeTx(const base::Context& ctx, db::Tx& tx, const ProbeJob& job, const PartFile& file,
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
};

}  // namespace orvo::store
