// The removals of a scan: the parts of files gone from disk, the items left without media, and
// in a show library the seasons and shows left without episodes.
#include <fmt/format.h>

#include "analyze/part_assets.h"
#include "scanner/core.h"

namespace orvo::scanner {

base::Result<void> Core::removeMissing(const base::Context& ctx, const store::Library& library, const ScanState& st,
                                       Stats& stats) {
  base::Logger log = Logger();
  auto started = std::chrono::steady_clock::now();
  int64_t trashed = 0;
  if (!st.missing.empty()) {
    std::vector<int64_t> ids;
    for (const store::PartStat& p : st.missing) {
      log.Debug(fmt::format("Scanner: removing part {} (item {}) — '{}' is gone", p.PartID, p.ItemID, p.Path));
      ids.push_back(p.PartID);
    }
    auto n = deps.Store.RemoveParts(ctx, ids);
    if (!n) return base::Fail(n.error());
    trashed = *n;
    // No previews, stills or fingerprints of deleted media stay on disk.
    for (int64_t id : ids) analyze::RemovePartAssets(deps.AssetsDir, deps.CacheDir, id);
  }
  int64_t retired = 0;
  // Nothing to prune when none was empty beside the walk and nothing was written since.
  const bool noneEmpty = st.emptyAncestors == false && st.readGeneration == deps.Store.CatalogueGeneration();
  if (library.Type == "show" && !noneEmpty) {
    auto n = deps.Store.PruneEmptyAncestors(ctx, library.ID);
    if (!n) return base::Fail(n.error());
    retired = *n;
  }
  stats.ItemsRemove += trashed + retired;
  if (trashed + retired > 0) {
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    log.Info(fmt::format("Scanner: removed {} items whose files are gone, {} empty seasons/shows retired ({:.2f} sec)",
                         trashed, retired, secs));
  }
  return {};
}

}  // namespace orvo::scanner
