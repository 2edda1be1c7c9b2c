// Movie matching: the search of one movie over a chain of providers and its search inputs.
#include <fmt/format.h>

#include "scanner/core.h"
#include "scanner/metadata.h"

namespace orvo::scanner {

namespace {

// A top candidate at least this good ends a base's search: no further input is asked.
constexpr double exactHit = 0.95;

}  // namespace

// Hands the movies to runMatchStage with a callback that tries the providers in chain order. For
// each provider, searchMovie asks one input after another, keeps the highest-scoring top candidate
// and passes it up only if it reaches the matcher's Threshold. The first provider to yield such a
// candidate wins, so chain order outranks score across providers.
void Metadata::matchMovieItems(const base::Context& ctx, const store::Library& library,
                               const std::vector<std::string>& chain, Stats& stats,
                               const std::vector<store::MatchableItem>& items) {
  runMatchStage(ctx, library, stats, items, false, [&](const base::Context& wctx, const store::MatchableItem& item) {
    return searchMovieChain(wctx, chain, library, item);
  });
}

// A failing provider doesn't end the search: its error is held while the later ones are asked, and
// a hit from any of them discards it. Cancellation is checked before each provider and returned as
// an error, so it can't pass for "no match".
base::Result<std::optional<ChainHit>> Metadata::searchMovieChain(const base::Context& ctx,
                                                                 const std::vector<std::string>& chain,
                                                                 const store::Library& library,
                                                                 const store::MatchableItem& item) {
  std::optional<base::Error> first;
  for (const std::string& b : chain) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    auto cand = searchMovie(ctx, b, library, item);
    if (!cand) {
      if (!first) first = cand.error();
      continue;
    }
    if (*cand) return ChainHit{std::move(**cand), b};
  }
  // Without a hit, one failure is enough to answer an error rather than nullopt, even if the other
  // providers answered normally. With several failures the earliest is reported.
  if (first) return base::Fail(*first);
  return std::nullopt;
}

base::Result<std::optional<provider::gen::Candidate>> Metadata::searchMovie(const base::Context& ctx,
                                                                            const std::string& base,
                                                                            const store::Library& library,
                                                                            const store::MatchableItem& item) {
  base::Logger log = mlog();
  std::string provider = providerLabel(base);
  std::string label = matchTitle(item.Title, item.Year);
  std::optional<provider::gen::Candidate> best;
  std::optional<base::Error> kept;
  // The order of the inputs matters: a failure at index 0 is treated differently, equal scores
  // favour the earlier input, and an exact hit skips the rest.
  std::vector<provider::Input> inputs = movieSearchInputs(library.Language, item);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const provider::Input& in = inputs[i];
    std::string inLabel = matchTitle(in.Title, in.Year);
    if (log.Enabled(base::level::Verbose)) {
      std::string line = fmt::format("Matcher: asking {} for '{}'", provider, inLabel);
      for (const auto& [name, id] : in.ExternalIDs) line += fmt::format(" by {} id {}", name, id);
      log.Verbose(line);
    }
    auto cands = deps_.Matcher->Candidates(ctx, base, "movie", in);
    if (!cands) {
      // An id search that fails says the provider is in trouble: its title searches would be too.
      if (i == 0 && !item.ExternalIDs.empty()) return base::Fail(cands.error());
      if (!kept) kept = cands.error();
      continue;
    }
    if (cands->empty()) {
      log.Debug(fmt::format("Matcher: {} returned no candidates for '{}'", provider, inLabel));
      continue;
    }
    log.Debug(fmt::format("Matcher: {} returned {} candidates for '{}': {}", provider, cands->size(), inLabel,
                          candidateList(*cands, 5)));
    // Only the front candidate of each list competes, which relies on the matcher listing the best
    // one first.
    const provider::gen::Candidate& top = cands->front();
    // Scores compare in single precision, so an equal later score keeps the earlier input's.
    if (!best || top.score > best->score) best = top;
    if (double(top.score) >= exactHit) {
      log.Debug(fmt::format("Matcher: exact hit for '{}' \u2014 stopping at '{}' {} ({:.2f})", label,
                            matchTitle(top.title, top.year), guidDetail(top.guid), double(top.score)));
      break;
    }
  }
  if (!best) {
    // A kept error counts only when no input gave a candidate. Once there is one, even below the
    // threshold, the error is dropped.
    if (kept) return base::Fail(*kept);
    return std::nullopt;
  }
  // With a Threshold of 0.80, for example, top scores of 0.60 and 0.75 leave 0.75 as best, and the
  // answer is still nullopt, which sends searchMovieChain on to the next provider.
  if (double(best->score) < deps_.Matcher->Threshold) {
    log.Debug(fmt::format("Matcher: best candidate for '{}' is '{}' {} ({:.2f}) \u2014 below the {:.2f} threshold",
                          label, matchTitle(best->title, best->year), guidDetail(best->guid), double(best->score),
                          deps_.Matcher->Threshold));
    return std::nullopt;
  }
  return best;
}

}  // namespace orvo::scanner
