/*
 * Points the three matching functions of an ItemJobs at one scanner::Metadata: each lambda holds
 * it by reference and hands its arguments on unchanged, while the two refresh functions of the
 * struct are left as they were.
 */
#include "api/item_jobs.h"

#include "scanner/metadata.h"

namespace orvo::api {

void BindFixMatch(ItemJobs& jobs, scanner::Metadata& sc) {
  jobs.MatchBase = [&sc](const store::Library& library) { return sc.MatchBase(library); };
  jobs.MatchCandidates = [&sc](const base::Context& ctx, const store::Library& library, std::string_view kind,
                               const std::string& title, std::optional<int64_t> year, const std::string& language) {
    return sc.MatchCandidates(ctx, library, kind, title, year, language);
  };
  jobs.ApplyChosenMatch = [&sc](const base::Context& ctx, const store::Library& library, int64_t item,
                                const std::string& guid) { return sc.ApplyChosenMatch(ctx, library, item, guid); };
}

}  // namespace orvo::api
