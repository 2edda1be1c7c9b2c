/*
 * Forwards the queue's calls with their results and errors unchanged. It keeps plain references,
 * so the scanner and its metadata side must outlive this adapter, and cancelling works through the
 * context that is passed along.
 */
#include "scanqueue/scanner_engine.h"

namespace orvo::scanqueue {

scanner::ScanOutcome ScannerEngine::Scan(const base::Context& ctx, const store::Library& library,
                                         std::string_view subtree) {
  return sc_.Scan(ctx, library, subtree);
}

base::Result<bool> ScannerEngine::RefreshItem(const base::Context& ctx, const store::Library& library, int64_t itemID) {
  return md_.RefreshItem(ctx, library, itemID);
}

base::Result<bool> ScannerEngine::CancelItemRefresh(const base::Context& ctx, const store::Library& library,
                                                    int64_t itemID, std::string_view title) {
  // The view is copied into a string of its own for this call.
  return md_.CancelItemRefresh(ctx, library, itemID, std::string(title));
}

int64_t ScannerEngine::ReportRefreshBacklog(const base::Context& ctx, int64_t libraryID) {
  return md_.ReportRefreshBacklog(ctx, libraryID);
}

}  // namespace orvo::scanqueue
