// What the scan queue runs: library scans and person-requested item metadata refreshes. In the
// server it is the Scanner with its refresh workers.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "scanner/scanner.h"
#include "store/library.h"

namespace orvo::scanqueue {

class Engine {
 public:
  virtual ~Engine() = default;

  // One scan of the library (the whole library when subtree is empty).
  virtual scanner::ScanOutcome Scan(const base::Context& ctx, const store::Library& library,
                                    std::string_view subtree) = 0;
  // Re-reads the item's local files and hands it to the refresh workers; true when handed over
  // (the workers then report its end), false when there is nothing to fetch.
  virtual base::Result<bool> RefreshItem(const base::Context& ctx, const store::Library& library, int64_t itemID) = 0;
  // Cancels the item's running or person-requested refresh; true when there was one.
  virtual base::Result<bool> CancelItemRefresh(const base::Context& ctx, const store::Library& library, int64_t itemID,
                                               std::string_view title) = 0;
  // The library's pending metadata refreshes, also published as a status; 0 when unknown.
  virtual int64_t ReportRefreshBacklog(const base::Context& ctx, int64_t libraryID) = 0;
};

}  // namespace orvo::scanqueue
