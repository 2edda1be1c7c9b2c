/*
 * Combines results for one id from several providers, with earlier results taking precedence.
 * GapsOf reports missing fields as bits and fieldsByProvider limits them to what a provider can
 * fill, which tells FetchChain whether to ask; Merge then fills the holes. GapsOf and fill must
 * agree on what counts as missing, or requests would be made for values that are then not used.
 */
#include "provider/merge.h"

#include <set>

#include "base/text.h"

namespace orvo::provider {

namespace {

// Text of nothing but whitespace counts as missing.
bool blank(const std::optional<std::string>& s) { return !s || base::TrimSpace(*s).empty(); }

template <class T>
bool empty(const std::optional<std::vector<T>>& list) {
  return !list || list->empty();
}

// Every entry of first, then each entry of second whose provider is new (ignoring case) and
// that keep accepts.
template <class T, class Keep>
std::vector<T> unionByProvider(const std::optional<std::vector<T>>& first, const std::vector<T>& second, Keep keep) {
  std::vector<T> out = first.value_or(std::vector<T>{});
  std::set<std::string> seen;
  for (const T& e : out) seen.insert(base::LowerASCII(e.provider));
  for (const T& e : second) {
    // The insert comes last so that a rejected entry does not claim its provider: an "imdb" entry
    // with an empty id is skipped and a later "imdb" one with an id is still added.
    if (e.provider.empty() || !keep(e) || !seen.insert(base::LowerASCII(e.provider)).second) continue;
    out.push_back(e);
  }
  return out;
}

void fillText(std::optional<std::string>& merged, const std::optional<std::string>& other) {
  if (blank(merged) && !blank(other)) merged = other;
}

// The guid, title, score and ETags stay those of the first result.
void fill(Result& merged, const Result& other) {
  gen::Metadata& m = merged.Metadata;
  const gen::Metadata& o = other.Metadata;
  fillText(m.originalTitle, o.originalTitle);
  fillText(m.summary, o.summary);
  fillText(m.tagline, o.tagline);
  fillText(m.contentRating, o.contentRating);
  fillText(m.studio, o.studio);
  if (!m.releaseDate) m.releaseDate = o.releaseDate;
  if (!m.year) m.year = o.year;
  // Zero or less means unknown: 0 gives way to 5400000, but never the reverse.
  if ((!m.runtimeMs || *m.runtimeMs <= 0) && o.runtimeMs && *o.runtimeMs > 0) m.runtimeMs = o.runtimeMs;
  if (empty(m.genres) && !empty(o.genres)) m.genres = o.genres;
  // Joined even when both sides have entries, while genres are taken whole or not at all.
  if (!empty(o.ratings)) m.ratings = unionByProvider(m.ratings, *o.ratings, [](const gen::Rating&) { return true; });
  if (!empty(o.externalIds)) {
    m.externalIds =
        unionByProvider(m.externalIds, *o.externalIds, [](const gen::ExternalId& e) { return !e.id.empty(); });
  }
  if (!merged.Poster) merged.Poster = other.Poster;
  if (!merged.Backdrop) merged.Backdrop = other.Backdrop;
}

}  // namespace

Fields GapsOf(const Result* r) {
  if (!r) return AllFields;
  const gen::Metadata& m = r->Metadata;
  Fields gaps = 0;
  auto gapIf = [&](bool missing, Fields bit) {
    if (missing) gaps |= bit;
  };
  gapIf(blank(m.summary), FieldSummary);
  gapIf(blank(m.tagline), FieldTagline);
  gapIf(blank(m.contentRating), FieldContentRating);
  gapIf(blank(m.studio), FieldStudio);
  gapIf(!m.releaseDate, FieldReleaseDate);
  gapIf(!m.runtimeMs || *m.runtimeMs <= 0, FieldRuntime);
  gapIf(!m.year, FieldYear);
  gapIf(empty(m.genres), FieldGenres);
  // One rating is enough to close this gap, so further ratings arrive only when a base is asked
  // for something else.
  gapIf(empty(m.ratings), FieldRatings);
  gapIf(empty(m.externalIds), FieldExternalIDs);
  gapIf(!r->Poster, FieldPoster);
  gapIf(!r->Backdrop, FieldBackdrop);
  return gaps;
}

Fields fieldsByProvider(std::string_view provider) {
  if (provider == "tvdb") return AllFields & ~(FieldTagline | FieldRatings);
  return AllFields;
}

// Null entries are skipped; with no result left the answer is empty. The inputs are not changed.
std::optional<Result> Merge(std::span<const Result* const> results) {
  std::optional<Result> merged;
  for (const Result* r : results) {
    if (!r) continue;
    if (!merged) {
      merged = *r;
    } else {
      fill(*merged, *r);
    }
  }
  return merged;
}

}  // namespace orvo::provider
