// Show matching: the match stage of a show library (search, child remaps) and the mapping of a
// matched show's provider seasons and episodes onto the ones on disk, by number.
#include <fmt/format.h>

#include "scanner/core.h"
#include "scanner/metadata.h"

namespace orvo::scanner {

// Reads a library's unmatched shows and its already mapped shows that gained episodes, queues a
// refresh for the latter and searches the former over the provider chain. Searching and applying
// are separate steps: searchShowChain only picks a candidate, gatherShow collects the provider's
// seasons and episodes that also exist on disk into a ShowTree, and applyShow writes that tree to
// the store and then fetches the artwork. Seasons and episodes are paired by index number alone,
// not by title.
void Metadata::matchShows(const base::Context& ctx, const store::Library& library,
                          const std::vector<std::string>& chain, Stats& stats) {
  base::Logger log = mlog();
  auto shows = Store().MatchableItems(ctx, library.ID);
  if (!shows) {
    log.Warn(
        fmt::format("Matcher: selecting library {}'s unmatched shows failed: {}", library.ID, shows.error().Message()));
    return;
  }
  std::vector<store::MappedShow> remaps;
  // A failure here leaves remaps empty and the unmatched shows are still searched, whereas a
  // failure of the first query ends the stage before anything is queued.
  if (auto grown = Store().ShowsNeedingChildMap(ctx, library.ID); !grown) {
    log.Warn(fmt::format("Matcher: selecting library {}'s shows with new episodes failed: {}", library.ID,
                         grown.error().Message()));
  } else {
    remaps = std::move(*grown);
  }
  matchShowItems(ctx, library, chain, stats, *shows, remaps);
}

void Metadata::matchShowItems(const base::Context& ctx, const store::Library& library,
                              const std::vector<std::string>& chain, Stats& stats,
                              const std::vector<store::MatchableItem>& shows,
                              const std::vector<store::MappedShow>& remaps) {
  base::Logger log = mlog();
  // Remaps are queued before the check for an empty show list, so a library with nothing left to
  // search still gets them. A request that fails is logged and the others go on.
  for (const store::MappedShow& m : remaps) {
    if (auto r = Store().RequestRefresh(ctx, m.ShowID, 0); !r) {
      log.Warn(fmt::format("Matcher: queueing the child remap of show {} failed: {}", m.ShowID, r.error().Message()));
    } else {
      log.Debug(fmt::format("Matcher: queued a child remap for show {} \u2014 it gained episodes", m.ShowID));
    }
  }
  // This path returns without entering runMatchStage, so the queued refreshes are kicked off here.
  if (shows.empty()) {
    if (!remaps.empty()) KickRefresh();
    return;
  }
  runMatchStage(ctx, library, stats, shows, true, [&](const base::Context& wctx, const store::MatchableItem& show) {
    return searchShowChain(wctx, chain, library, show);
  });
}

// Unlike a movie, a show is asked for once per provider, with title, year, ids and language in a
// single input. A provider that fails, finds nothing or stays below the threshold passes the
// search on to the next one, and the first acceptable candidate ends it.
base::Result<std::optional<ChainHit>> Metadata::searchShowChain(const base::Context& ctx,
                                                                const std::vector<std::string>& chain,
                                                                const store::Library& library,
                                                                const store::MatchableItem& show) {
  base::Logger log = mlog();
  std::string label = matchTitle(show.Title, show.Year);
  std::optional<base::Error> first;
  for (const std::string& b : chain) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    std::string provider = providerLabel(b);
    if (log.Enabled(base::level::Verbose)) {
      std::string line = fmt::format("Matcher: asking {} for show '{}'", provider, label);
      for (const auto& [name, id] : show.ExternalIDs) line += fmt::format(" by {} id {}", name, id);
      log.Verbose(line);
    }
    auto cands = deps_.Matcher->Candidates(ctx, b, "show", {show.Title, show.Year, show.ExternalIDs, library.Language});
    if (!cands) {
      if (!first) first = cands.error();
      continue;
    }
    if (cands->empty()) {
      log.Debug(fmt::format("Matcher: {} returned no candidates for show '{}'", provider, label));
      continue;
    }
    log.Debug(fmt::format("Matcher: {} returned {} candidates for show '{}': {}", provider, cands->size(), label,
                          candidateList(*cands, 5)));
    provider::gen::Candidate& top = cands->front();
    // The candidate is moved out only on the returning path, so the log line below still reads an
    // intact one.
    if (double(top.score) >= deps_.Matcher->Threshold) return ChainHit{std::move(top), b};
    log.Debug(fmt::format("Matcher: best candidate for show '{}' is '{}' {} ({:.2f}) \u2014 below the {:.2f} threshold",
                          label, matchTitle(top.title, top.year), guidDetail(top.guid), double(top.score),
                          deps_.Matcher->Threshold));
  }
  // An earlier provider's error outweighs a later "no match", so nullopt means that each provider
  // in the chain answered and none had an acceptable candidate.
  if (first) return base::Fail(*first);
  return std::nullopt;
}

// With an empty guid the show is matched first, and nullopt means that this found nothing. With a
// guid given, the match is skipped and tree.result stays default-constructed, which matters
// because applyShow takes the show's own fields and artwork from it. Store, match and listing
// failures discard the whole tree, so a partly gathered one is not returned.
base::Result<std::optional<ShowTree>> Metadata::gatherShow(const base::Context& ctx, const std::string& base,
                                                           const store::Library& library, const std::string& guid,
                                                           const store::MatchableItem& show) {
  base::Logger log = mlog();
  const std::string& lang = library.Language;
  std::string provider = providerLabel(base);
  std::string label = matchTitle(show.Title, show.Year);
  ShowTree tree;
  tree.guid = guid;
  if (guid.empty()) {
    auto m = deps_.Matcher->Match(ctx, base, "show", {show.Title, show.Year, show.ExternalIDs, lang});
    if (!m) return base::Fail(m.error());
    if (!*m) return std::nullopt;
    tree.result = std::move(**m);
    // Must follow the move above, since the guid is read from its new place in tree.result.
    tree.guid = tree.result.GUID;
  }
  auto seasons = Store().ChildIndexes(ctx, show.ID);
  if (!seasons) return base::Fail(seasons.error());
  // With no seasons on disk there is nothing to pair, so the show is returned alone and the
  // provider isn't asked for its season list.
  if (seasons->empty()) return tree;

  auto listed = deps_.Matcher->Children(ctx, base, tree.guid, lang);
  if (!listed) return base::Fail(listed.error());
  log.Debug(fmt::format("Matcher: {} lists {} seasons for '{}' ({} on disk)", provider, listed->size(), label,
                        seasons->size()));
  for (const provider::gen::Metadata& season : *listed) {
    // Tests for a missing number, not for zero, so season 0 is paired like the others. If the disk
    // has seasons 1 and 2 and the provider lists 0 to 3, only 1 and 2 enter the tree, and no
    // images or episodes are requested for 0 and 3.
    if (!season.index) continue;
    auto local = seasons->find(*season.index);
    if (local == seasons->end()) continue;
    SeasonTree st{*season.index, season.guid, season.title, season.summary.value_or(""), std::nullopt, {}};
    // Artwork is optional: a failed image request leaves the poster unset and the gathering goes
    // on. The same holds for episode thumbs below.
    if (auto images = deps_.Matcher->Images(ctx, base, season.guid, lang)) st.poster = std::move(images->Poster);
    // The map's value is the season's item id, which serves here as the parent for reading the
    // episode numbers on disk.
    auto episodes = Store().ChildIndexes(ctx, local->second);
    if (!episodes) return base::Fail(episodes.error());
    if (!episodes->empty()) {
      auto listedEps = deps_.Matcher->Children(ctx, base, season.guid, lang);
      if (!listedEps) return base::Fail(listedEps.error());
      log.Debug(fmt::format("Matcher: {} lists {} episodes for '{}' season {} ({} on disk)", provider,
                            listedEps->size(), label, st.idx, episodes->size()));
      for (const provider::gen::Metadata& ep : *listedEps) {
        // The filter comes before the image request, so a season with 3 episodes on disk and 24
        // listed costs at most one request for each listing that matches those 3 numbers.
        if (!ep.index || !episodes->contains(*ep.index)) continue;
        EpisodeTree et{*ep.index, ep.guid,     ep.title, ep.summary.value_or(""), ep.airDate.value_or(""),
                       ep.year,   std::nullopt};
        if (auto images = deps_.Matcher->Images(ctx, base, ep.guid, lang)) et.thumb = std::move(images->Thumb);
        st.episodes.push_back(std::move(et));
      }
    }
    // A season without episodes on disk is added too, so its title, summary and poster still get
    // applied.
    tree.seasons.push_back(std::move(st));
  }
  return tree;
}

// Returns true only if the store took the match; a store failure and a skipped show both give
// false and fetch no artwork. ifUnmatched is passed on in the record, leaving it to the store to
// decide whether to skip.
bool Metadata::applyShow(const base::Context& ctx, const std::string& base, const store::Library& library,
                         int64_t showID, const ShowTree& tree, bool ifUnmatched) {
  base::Logger log = mlog();
  store::ProviderShowApply rec;
  rec.Show = providerApplyOf(base, library, tree.result);
  rec.Show.IfUnmatched = ifUnmatched;
  std::size_t episodes = 0;
  for (const SeasonTree& s : tree.seasons) {
    store::ProviderSeasonApply season{s.idx, s.guid, s.title, s.summary, {}};
    for (const EpisodeTree& e : s.episodes) {
      season.Episodes.push_back({e.idx, e.guid, e.title, e.summary, e.airDate, e.year});
    }
    episodes += s.episodes.size();
    rec.Seasons.push_back(std::move(season));
  }
  std::string detail = guidDetail(tree.guid);
  auto res = Store().ApplyProviderShowMatch(ctx, showID, rec);
  if (!res) {
    log.Warn(fmt::format("Matcher: applying {} to show {} failed: {}", detail, showID, res.error().Message()));
    return false;
  }
  if (res->Skipped) {
    log.Debug(fmt::format("Matcher: show {} was matched meanwhile \u2014 {} not applied", showID, detail));
    return false;
  }
  log.Debug(fmt::format("Matcher: applied {} to show {}: {} seasons, {} episodes", detail, showID, tree.seasons.size(),
                        episodes));
  // Artwork comes after the store call because the item ids it is filed under come from that
  // result. What happens to an image doesn't change the return value.
  fetchArt(ctx, res->ShowID, "poster", tree.result.Poster);
  fetchArt(ctx, res->ShowID, "backdrop", tree.result.Backdrop);
  for (const SeasonTree& s : tree.seasons) {
    // Ids are looked up by number, seasons by index and episodes by the pair of season and
    // episode, so season 2 episode 5 is found under {2, 5}. An entry the store returned no id for
    // is passed over, and a missing season id doesn't stop its episodes from being looked up.
    if (auto id = res->SeasonIDs.find(s.idx); id != res->SeasonIDs.end()) fetchArt(ctx, id->second, "poster", s.poster);
    for (const EpisodeTree& e : s.episodes) {
      if (auto id = res->EpisodeIDs.find({s.idx, e.idx}); id != res->EpisodeIDs.end()) {
        fetchArt(ctx, id->second, "thumb", e.thumb);
      }
    }
  }
  return true;
}

}  // namespace orvo::scanner
