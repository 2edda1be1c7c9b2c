// What item administration needs of the scan queue and the scanner (refreshes, Fix Match), as
// functions the run command fills from those services. An absent function means the service is
// not there: refreshes fail the request, Fix Match answers that matching is off.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "scanner/matching.h"
#include "store/library.h"

namespace orvo::scanner {
class Metadata;
}

namespace orvo::api {

struct ItemJobs {
  // Queues a metadata refresh of the item; answers its 0-based place among the waiting jobs
  // (an identical job already waiting keeps its place).
  std::function<int64_t(int64_t libraryID, int64_t itemID, const std::string& title)> EnqueueItemRefresh;
  // Drops the item's waiting refreshes and cancels its running one; whether anything was.
  std::function<base::Result<bool>(const base::Context& ctx, int64_t libraryID, int64_t itemID,
                                   const std::string& title)>
      CancelItemRefresh;
  // The first provider base of the library's effective chain; "" when matching is off.
  std::function<std::string(const store::Library& library)> MatchBase;
  // Every provider's candidates for the title, merged by GUID, best first; ErrMatchingOff.
  std::function<base::Result<std::vector<scanner::ChainCandidate>>(
      const base::Context& ctx, const store::Library& library, std::string_view kind, const std::string& title,
      std::optional<int64_t> year, const std::string& language)>
      MatchCandidates;
  // Applies the canonical GUID to the item; answers the item that carries it afterwards.
  // ErrMatchingOff, ErrNotMatchable.
  std::function<base::Result<int64_t>(const base::Context& ctx, const store::Library& library, int64_t itemID,
                                      const std::string& guid)>
      ApplyChosenMatch;
};

// Fills the Fix Match functions from the scanner's metadata side, which must outlive them.
void BindFixMatch(ItemJobs& jobs, scanner::Metadata& metadata);

}  // namespace orvo::api
