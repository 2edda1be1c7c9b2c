#include "scanqueue/scanner_engine.h"

namespace orvo::scanqueue {

scanner::ScanOutcome ScannerEngine::Scan(const base::Context& ctx, const store::Library& library,
                                         std::string_view subtree) {
  return sc_.Scan(ctx, library, subtree);
}

base::Result<bool> ScannerEngine::RefreshItem(const base::Context&, const store::Library&, int64_t) {
  return base::Fail("metadata matching is off for this library");
}

base::Result<bool> ScannerEngine::CancelItemRefresh(const base::Context&, const store::Library&, int64_t,
                                                    std::string_view) {
  return false;
}

int64_t ScannerEngine::ReportRefreshBacklog(const base::Context&, int64_t) { return 0; }

}  // namespace orvo::scanqueue
