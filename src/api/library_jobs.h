// What library administration needs of the scan queue, the scanner and the folder watcher, as
// functions the run command fills from those services. A queue call whose function is absent
// fails the request (nothing is queued), except where a route says otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "store/library.h"

namespace orvo::api {

// The folder watcher's state.
struct WatchStatus {
  bool Enabled = false;  // a file-system watch is active
  int64_t Folders = 0;
  int64_t Libraries = 0;
  std::string Error;    // "watch limit reached" after the kernel's limit was hit; else empty
  int64_t Missing = 0;  // library folders that cannot be watched now
};

// Identifies a played part's own file (of that library) again, as it changed since its scan, and
// waits for that, at most limit. Errors: the file is gone (base::ErrLibraryFileMissing) or refused
// (base::ErrLibraryFileRefused), not settled yet or not identified in time
// (scanner::ErrPartUnsettled), no media (scanner::ErrPartNotMedia), or the store's.
using ReidentifyPart = std::function<base::Result<void>(const base::Context& ctx, int64_t partID, int64_t libraryID,
                                                        std::chrono::milliseconds limit)>;

struct LibraryJobs {
  // Queues a scan of the library (subtree "": all of it) for a reason ("created", "manual",
  // "refresh"); answers its 0-based place in the waiting list (that of an equal or covering job
  // already waiting).
  std::function<int64_t(int64_t libraryID, const std::string& subtree, const std::string& reason)> Enqueue;
  // Identifies a played part's file again, beside the scan queue. Absent: a changed file is not
  // identified again by a play.
  ReidentifyPart ReidentifyForPlay;
  // Makes sure a scan of subtree (a location of the library) comes once the quiet time has
  // passed, for a play answered "scanning it again"; presses share it, and it comes whatever the
  // folder watcher sees. Absent: none is asked for.
  std::function<void(int64_t libraryID, const std::string& subtree)> ScanForPlay;
  // Queues a full scan of every library in id order; answers how many.
  std::function<base::Result<int64_t>(const base::Context& ctx, const std::string& reason)> EnqueueAll;
  // Cancels every waiting and running job of the library, waiting up to 10 s for a running one.
  std::function<void(const base::Context& ctx, int64_t libraryID)> CancelLibrary;
  // Cancels the library's scans (up to 5 s); whether anything was cancelled.
  std::function<bool(const base::Context& ctx, int64_t libraryID)> CancelScan;
  // Cancels the library's full scans queued for a refresh (up to 5 s); whether anything was.
  std::function<bool(const base::Context& ctx, int64_t libraryID)> CancelRefreshScan;
  // Whether a job of the library runs or waits.
  std::function<bool(int64_t libraryID)> LibraryBusy;
  // Deletes the library's trashed items for good with their artwork; answers how many.
  std::function<base::Result<int64_t>(const base::Context& ctx, int64_t libraryID)> EmptyTrash;
  // Removes an item's artwork folder and cached images; failures are ignored.
  std::function<void(int64_t itemID)> RemoveItemAssets;
  // The scanner's cancel of a library's metadata refresh; answers the refreshes cleared. Absent:
  // the store's ClearLibraryRefresh alone.
  std::function<base::Result<int64_t>(const base::Context& ctx, const store::Library& library)> CancelLibraryRefresh;
  // Absent: no folder watcher (a disabled status).
  std::function<WatchStatus()> Watch;
};

}  // namespace orvo::api
