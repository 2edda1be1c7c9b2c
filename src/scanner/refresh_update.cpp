// The update of one refresh: a matched movie's or show's record fetched along the chain and
// written with its artwork (a show with the seasons and episodes on disk).
#include <fmt/format.h>

#include "base/files.h"
#include "base/paths.h"
#include "scanner/core.h"
#include "scanner/metadata.h"

namespace orvo::scanner {

namespace {

const char* yesNo(bool v) { return v ? "true" : "false"; }

}  // namespace

// The order matters: fetch the record, download artwork to scratch, write the metadata, then place
// the artwork. A failure before the last step leaves the item's present images alone.
base::Result<void> Metadata::UpdateMovie(const base::Context& ctx, const store::Library& library,
                                         const std::vector<std::string>& chain, const store::RefreshJob& job) {
  auto fetched = deps_.Matcher->FetchChain(ctx, chain, job.ProviderGUID, library.Language);
  if (!fetched) return base::Fail(fetched.error().Wrap("fetch " + job.ProviderGUID));
  provider::Result& r = fetched->Merged;
  std::string folder = base::JoinPath(scan_.deps.CacheDir, "provider-dl");
  (void)base::MakeDirs(folder, base::PrivateDirMode);
  // Runs before the write because it clears images that could not be downloaded, and the record
  // written next is built from the same r.
  downloadArt(ctx, folder, job.ItemID, r);
  if (auto w = Store().ApplyProviderMetadata(ctx, job.ItemID, providerApplyOf(fetched->Base, library, r)); !w) {
    // The write failed, so the scratch files would belong to metadata that was never stored.
    discardScratch(folder, job.ItemID);
    return base::Fail(w.error());
  }
  // The item is both the scratch name and the target, since a refresh updates the item it fetched
  // for.
  placeArt(ctx, folder, job.ItemID, job.ItemID, r);
  // The two flags tell whether an image was downloaded, not whether it was placed: a movie with a
  // local poster can still log "poster true".
  mlog().Debug(fmt::format("Refreshed '{}' (item {}) from {} \u2014 poster {}, backdrop {}",
                           matchTitle(r.Metadata.title, r.Metadata.year), job.ItemID, providerLabel(fetched->Base),
                           yesNo(r.Poster.has_value()), yesNo(r.Backdrop.has_value())));
  return {};
}

// Fetches the show's own record first, then gathers its seasons and episodes and applies both
// together. Every way this can fail is returned as an error, so that the refresher records an
// attempt and plans a retry.
base::Result<void> Metadata::UpdateShow(const base::Context& ctx, const store::Library& library,
                                        const std::vector<std::string>& chain, const store::RefreshJob& job) {
  auto fetched = deps_.Matcher->FetchChain(ctx, chain, job.ProviderGUID, library.Language);
  if (!fetched) return base::Fail(fetched.error().Wrap("fetch " + job.ProviderGUID));
  // gatherShow works on a matchable item, so one is made from the queued job's id, title and year.
  store::MatchableItem show{job.ItemID, job.Title, job.Year, {}, ""};
  auto tree = gatherShow(ctx, fetched->Base, library, job.ProviderGUID, show);
  if (!tree) return base::Fail(tree.error().Wrap("gather " + job.ProviderGUID));
  // A gather that succeeds without yielding a tree is a failure of its own, and must be ruled out
  // before the tree is used.
  if (!*tree) return base::Fail(fmt::format("gather {}: no provider tree", job.ProviderGUID));
  ShowTree& t = **tree;
  // The merged record moves into the tree, so fetched->Merged must not be read after this. Base
  // stays valid and is used below.
  t.result = std::move(fetched->Merged);
  if (!applyShow(ctx, fetched->Base, library, job.ItemID, t, false)) {
    return base::Fail(fmt::format("apply {} failed", job.ProviderGUID));
  }
  // Adds up the episodes of the gathered seasons for the log line: seasons of 10 and 8 episodes
  // give 18.
  std::size_t episodes = 0;
  for (const SeasonTree& s : t.seasons) episodes += s.episodes.size();
  mlog().Debug(fmt::format("Refreshed '{}' (item {}) from {} \u2014 {} seasons, {} episodes",
                           matchTitle(t.result.Metadata.title, t.result.Metadata.year), job.ItemID,
                           providerLabel(fetched->Base), t.seasons.size(), episodes));
  return {};
}

}  // namespace orvo::scanner
