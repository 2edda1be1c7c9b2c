// The records and text forms of metadata matching: a confident search result on its way to the
// applier, a show's provider tree, Fix Match's merged candidate list and its fixed errors, and
// the labels every matching log line and event uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provider/gen_records.h"
#include "provider/matcher.h"
#include "store/guid_apply.h"
#include "store/library.h"
#include "store/provider_apply.h"

namespace orvo::scanner {

// The library's effective provider chain is empty.
inline constexpr base::Sentinel ErrMatchingOff{"metadata matching is off for this library"};
// The item is not a live movie or show.
inline constexpr base::Sentinel ErrNotMatchable{"item cannot be matched"};

// A candidate and the provider base that returned it.
struct ChainHit {
  provider::gen::Candidate cand;
  std::string base;
};

// One confident result handed from a search worker to the stage's applier.
struct Found {
  store::MatchableItem item;
  provider::gen::Candidate cand;
  std::string base;
};

// One entry of Fix Match's candidate list: the candidate as the first provider that returned it
// gave it (with the best score any gave), and the labels of every provider that returned it.
struct ChainCandidate : provider::gen::Candidate {
  std::vector<std::string> Sources;
};

struct EpisodeTree {
  int64_t idx = 0;
  std::string guid;
  std::string title;
  std::string summary;
  std::string airDate;  // "YYYY-MM-DD" or ""
  std::optional<int64_t> year;
  std::optional<provider::gen::Image> thumb;
};

struct SeasonTree {
  int64_t idx = 0;
  std::string guid;
  std::string title;
  std::string summary;
  std::optional<provider::gen::Image> poster;
  std::vector<EpisodeTree> episodes;
};

// A show's provider record with the seasons and episodes that also exist on disk.
struct ShowTree {
  provider::Result result;
  std::string guid;
  std::vector<SeasonTree> seasons;
};

// "Title (1999)", or the bare title without a year.
std::string matchTitle(std::string_view title, std::optional<int64_t> year);
// "{tmdb-603}" for "orvo://movie/tmdb-603"; "" for other schemes or nothing after the last "/".
std::string guidDetail(std::string_view guid);
// "'Title (1999)' {tmdb-603} 0.97; ..." for at most max candidates, then "… N more".
std::string candidateList(const std::vector<provider::gen::Candidate>& cands, std::size_t max);
// The label of a provider base in logs and events: its provider id, else the base itself.
std::string providerLabel(std::string_view base);
// The labels of a chain, in order.
std::vector<std::string> providerIDs(const std::vector<std::string>& chain);
// The labels joined by ", ".
std::string joinLabels(const std::vector<std::string>& chain);
// The search inputs of a movie, in order: stored title, year and ids; the file name's title and
// year; the stored title without a year. Empty titles and repeated title-year pairs are left out.
std::vector<provider::Input> movieSearchInputs(std::string_view language, const store::MatchableItem& item);
// The store's apply record of a provider result: the original title when the library asks for
// it, the sort title made from the chosen title, the release date as "YYYY-MM-DD".
store::ProviderApply providerApplyOf(std::string_view base, const store::Library& library, const provider::Result& r);
// The scratch file of a provider image: "<folder>/<n>-<kind>.jpg".
std::string scratchPath(std::string_view folder, int64_t n, std::string_view kind);

}  // namespace orvo::scanner
