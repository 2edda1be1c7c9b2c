// The scan queue's engine in the server: the Scanner for scans, its metadata side for item
// refreshes.
#pragma once

#include "scanner/metadata.h"
#include "scanner/scanner.h"
#include "scanqueue/engine.h"

namespace orvo::scanqueue {

class ScannerEngine : public Engine {
 public:
  ScannerEngine(scanner::Scanner& sc, scanner::Metadata& md) : sc_(sc), md_(md) {}

  scanner::ScanOutcome Scan(const base::Context& ctx, const store::Library& library, std::string_view subtree) override;
  base::Result<bool> RefreshItem(const base::Context& ctx, const store::Library& library, int64_t itemID) override;
  base::Result<bool> CancelItemRefresh(const base::Context& ctx, const store::Library& library, int64_t itemID,
                                       std::string_view title) override;
  int64_t ReportRefreshBacklog(const base::Context& ctx, int64_t libraryID) override;

 private:
  scanner::Scanner& sc_;
  scanner::Metadata& md_;
};

}  // namespace orvo::scanqueue
