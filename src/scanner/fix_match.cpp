// Fix Match: the candidates of every provider of a library's chain for a title, and the apply of
// the owner's chosen GUID with its metadata and artwork in one call.
#include <algorithm>

#include <fmt/format.h>

#include "base/files.h"
#include "base/paths.h"
#include "scanner/core.h"
#include "scanner/metadata.h"

namespace orvo::scanner {

namespace {

using namespace std::chrono_literals;

// One budget, not one per step: fetch, gather, artwork download and database write in
// ApplyChosenMatch share these 90 seconds.
constexpr auto applyLimit = 90s;

}  // namespace

// Asks each provider of the chain in turn and folds the answers into one list keyed by GUID, so a
// title that two providers return appears once with both labels in Sources. A provider that fails
// is passed over; the call fails only when matching is off or when errors are all that came back.
base::Result<std::vector<ChainCandidate>> Metadata::MatchCandidates(const base::Context& ctx,
                                                                    const store::Library& library,
                                                                    std::string_view kind, const std::string& title,
                                                                    std::optional<int64_t> year,
                                                                    const std::string& language) {
  std::vector<std::string> chain = MatchChain(library);
  if (chain.empty()) return base::Fail(ErrMatchingOff);
  std::string_view type = kind == "show" ? "show" : "movie";
  std::vector<ChainCandidate> out;
  std::optional<base::Error> first;
  bool answered = false;
  for (const std::string& b : chain) {
    auto cands = deps_.Matcher->Candidates(ctx, b, type, {title, year, {}, language});
    if (!cands) {
      if (!first) first = cands.error();
      continue;
    }
    // Set even for an empty list: no matches is an answer, and then another provider's error is
    // not returned.
    answered = true;
    std::string label = providerLabel(b);
    // Logged before the loop below, which moves candidates out of cands.
    mlog().Debug(fmt::format("Fix Match: {} returned {} candidates for '{}': {}", label, cands->size(),
                             matchTitle(title, year), candidateList(*cands, 5)));
    for (provider::gen::Candidate& c : *cands) {
      auto seen = std::find_if(out.begin(), out.end(), [&](const ChainCandidate& e) { return e.guid == c.guid; });
      if (seen == out.end()) {
        ChainCandidate entry{std::move(c), {}};
        entry.Sources.push_back(label);
        out.push_back(std::move(entry));
        continue;
      }
      seen->Sources.push_back(label);
      // The best score wins: 70 from the first provider and 85 from the second rank the entry at
      // 85, while its other fields stay those of the first.
      seen->score = std::max(seen->score, c.score);
    }
  }
  if (!answered && first) return base::Fail(*first);
  // Stable, so equal scores keep the order in which the chain produced them.
  std::stable_sort(out.begin(), out.end(),
                   [](const ChainCandidate& a, const ChainCandidate& b) { return a.score > b.score; });
  return out;
}

// Fetches the chosen GUID through the chain, then a show library gathers and applies a whole tree,
// while any other library applies a single item with its artwork. Once metadata.matching is
// reported, each failure goes through unmatched before returning, so a new early return needs the
// same.
base::Result<int64_t> Metadata::ApplyChosenMatch(const base::Context& ctx, const store::Library& library,
                                                 int64_t itemID, const std::string& guid) {
  MutedProgress quiet(scan_);
  std::vector<std::string> chain = MatchChain(library);
  if (chain.empty()) return base::Fail(ErrMatchingOff);
  auto item = Store().MatchableItemByID(ctx, itemID);
  if (!item) return base::Fail(item.error());
  if (!*item) return base::Fail(ErrNotMatchable);

  base::Context lctx = ctx.WithTimeout(applyLimit);
  base::Logger log = mlog();
  std::string label = matchTitle((*item)->Title, (*item)->Year);
  log.Info(fmt::format("Fix Match: applying {} to '{}' (item {})", guidDetail(guid), label, itemID));
  ReportItemEvent({"metadata.matching", library.ID, itemID, label, "", 0, {}});

  auto fetched = deps_.Matcher->FetchChain(lctx, chain, guid, library.Language);
  if (!fetched) {
    unmatched(library.ID, itemID, label, "provider error");
    return base::Fail(fetched.error().Wrap("fetch " + guid));
  }
  provider::Result& r = fetched->Merged;
  // This local shares its name with the namespace; base::Fail below still resolves, because a name
  // before :: is looked up among namespaces and types and skips variables.
  const std::string& base = fetched->Base;
  // The text for events and log is built now because the show path moves r away before it reports.
  std::string matched = matchTitle(r.Metadata.title, r.Metadata.year);
  std::string detail = guidDetail(r.GUID);
  std::string via = providerLabel(base);

  if (library.Type == "show") {
    auto tree = gatherShow(lctx, base, library, r.GUID, **item);
    if (!tree || !*tree) {
      unmatched(library.ID, itemID, label, "provider error");
      if (!tree) return base::Fail(tree.error().Wrap("gather " + guid));
      return base::Fail(fmt::format("gather {}: no provider tree", guid));
    }
    (*tree)->result = std::move(r);
    ReportItemEvent({"metadata.updating", library.ID, itemID, label, "", 0, {}});
    if (!applyShow(lctx, base, library, itemID, **tree, false)) {
      unmatched(library.ID, itemID, label, "apply failed");
      return base::Fail("apply failed");
    }
    ReportItemEvent({"metadata.matched", library.ID, itemID, matched, detail, 0, {}});
    ReportItemEvent({"metadata.updated", library.ID, itemID, matched, "", 0, {}});
    log.Info(fmt::format("Fix Match: '{}' (item {}) is now '{}' {} via {}", label, itemID, matched, detail, via));
    return itemID;
  }

  std::string folder = base::JoinPath(scan_.deps.CacheDir, "provider-dl");
  (void)base::MakeDirs(folder, base::PrivateDirMode);
  ReportItemEvent({"metadata.updating", library.ID, itemID, label, "", 0, {}});
  // Downloads land in the scratch folder before the match is stored; the item that will own them
  // is known only from the result, so placeArt runs afterwards with both ids.
  downloadArt(lctx, folder, itemID, r);
  auto res = Store().ApplyProviderMatch(lctx, itemID, providerApplyOf(base, library, r));
  if (!res) {
    discardScratch(folder, itemID);
    unmatched(library.ID, itemID, label, "apply failed");
    return base::Fail(res.error().Wrap("apply"));
  }
  if (res->MergedFrom > 0) afterMerge(lctx, library, *res);
  placeArt(lctx, folder, itemID, res->ItemID, r);
  // From here on res->ItemID names the item, since a merge can leave it under another id than the
  // one asked for.
  ReportItemEvent({"metadata.matched", library.ID, res->ItemID, matched, detail, res->MergedFrom, {}});
  ReportItemEvent({"metadata.updated", library.ID, res->ItemID, matched, "", 0, {}});
  std::string line =
      fmt::format("Fix Match: '{}' (item {}) is now '{}' {} via {}", label, itemID, matched, detail, via);
  if (res->MergedFrom > 0) line += fmt::format(" \u2014 merged into item {}", res->ItemID);
  log.Info(line);
  return res->ItemID;
}

}  // namespace orvo::scanner
