// The labels of matching, the search inputs of a movie and the provider apply record.
#include <unicode/unistr.h>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/provider_id.h"
#include "scanner/matching.h"
#include "scanner/names.h"
#include "scanner/sort_title.h"
#include "scanner/strings.h"

namespace orvo::scanner {

namespace {

// Unicode lower case, for comparing titles.
std::string lower(std::string_view s) {
  std::string out;
  // ICU also folds letters outside ASCII, so "ÉTÉ" and "été" compare equal.
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size()))).toLower().toUTF8String(out);
  return out;
}

}  // namespace

std::string matchTitle(std::string_view title, std::optional<int64_t> year) {
  if (year) return fmt::format("{} ({})", title, *year);
  return std::string(title);
}

std::string guidDetail(std::string_view guid) {
  if (!guid.starts_with("orvo://")) return "";
  // The scheme check above guarantees a slash, so rfind cannot return npos here.
  std::string_view rest = guid.substr(guid.rfind('/') + 1);
  if (rest.empty()) return "";
  // Doubled braces print one literal brace, and the inner pair takes the argument: tmdb-603
  // becomes {tmdb-603}.
  return fmt::format("{{{}}}", rest);
}

std::string candidateList(const std::vector<provider::gen::Candidate>& cands, std::size_t max) {
  std::string out;
  for (std::size_t i = 0; i < cands.size() && i < max; ++i) {
    if (i) out += "; ";
    const auto& c = cands[i];
    out += fmt::format("'{}' {} {:.2f}", matchTitle(c.title, c.year), guidDetail(c.guid), double(c.score));
  }
  // The sizes are unsigned, so the comparison must guard the subtraction. Five candidates with max
  // 3 end in "2 more".
  if (cands.size() > max) out += fmt::format("; \u2026 {} more", cands.size() - max);
  return out;
}

std::string providerLabel(std::string_view base) {
  std::string id = base::ProviderID(base);
  return id.empty() ? std::string(base) : id;
}

std::vector<std::string> providerIDs(const std::vector<std::string>& chain) {
  std::vector<std::string> out;
  out.reserve(chain.size());
  for (const std::string& b : chain) out.push_back(providerLabel(b));
  return out;
}

std::string joinLabels(const std::vector<std::string>& chain) {
  std::string out;
  for (const std::string& label : providerIDs(chain)) {
    if (!out.empty()) out += ", ";
    out += label;
  }
  return out;
}

// For a stored "Alien" of 1979 in "Alien (1979).mkv" the file name repeats the first pair and is
// dropped, which leaves two inputs: Alien with 1979 and Alien without a year.
std::vector<provider::Input> movieSearchInputs(std::string_view language, const store::MatchableItem& item) {
  std::vector<provider::Input> out;
  std::vector<std::string> keys;
  auto add = [&](std::string title, std::optional<int64_t> year, std::map<std::string, std::string> ids) {
    if (title.empty()) return;
    // The ids are not part of the key, so the first of two equal pairs wins. The stored title is
    // added first for that reason: its external ids would be lost if the file name's pair came
    // before it.
    std::string key = lower(title) + "|" + (year ? std::to_string(*year) : "");
    for (const std::string& k : keys) {
      if (k == key) return;
    }
    keys.push_back(std::move(key));
    out.push_back({std::move(title), year, std::move(ids), std::string(language)});
  };
  add(item.Title, item.Year, item.ExternalIDs);
  if (!item.Path.empty()) {
    // Only the file's stem is parsed, not its folder: "Heat.1995.1080p.mkv" gives "Heat" and 1995.
    // Ids tagged in the name are not passed on.
    NameParse parsed = parseOne(StemOf(base::PathBase(item.Path)));
    std::optional<int64_t> year;
    if (parsed.year) year = *parsed.year;
    add(parsed.title, year, {});
  }
  // Without a stored year the first input was already this one, so nothing needs adding.
  if (item.Year) add(item.Title, std::nullopt, {});
  return out;
}

store::ProviderApply providerApplyOf(std::string_view base, const store::Library& library, const provider::Result& r) {
  const provider::gen::Metadata& m = r.Metadata;
  store::ProviderApply a;
  a.GUID = r.GUID;
  a.ProviderBase = std::string(base);
  a.Score = r.Score;
  a.Title = m.title;
  if (library.Settings.UseOriginalTitles && m.originalTitle && !m.originalTitle->empty()) a.Title = *m.originalTitle;
  // Must follow the choice of title above, or an original title would be sorted under the other
  // one.
  a.SortTitle = SortTitle(a.Title);
  a.Year = m.year;
  // Text the provider left out becomes an empty string, so the record does not tell absent from
  // empty.
  a.Summary = m.summary.value_or("");
  a.Tagline = m.tagline.value_or("");
  a.ContentRating = m.contentRating.value_or("");
  a.Studio = m.studio.value_or("");
  // Copied as the provider gave it; the date format is not checked here.
  a.ReleaseDate = m.releaseDate.value_or("");
  a.RuntimeMs = m.runtimeMs;
  if (m.genres) a.Genres = *m.genres;
  if (m.ratings) {
    for (const auto& rating : *m.ratings) a.Ratings.push_back({rating.provider, double(rating.value), rating.votes});
  }
  if (m.externalIds) {
    // If a provider is listed twice, its later id replaces the earlier one.
    for (const auto& id : *m.externalIds) a.ExternalIDs[id.provider] = id.id;
  }
  a.MetadataETag = r.MetadataETag;
  a.ImagesETag = r.ImagesETag;
  return a;
}

// The number keeps the images of different items apart in one folder: 7 and "poster" give
// "7-poster.jpg". The extension is fixed, whatever the image's real format.
std::string scratchPath(std::string_view folder, int64_t n, std::string_view kind) {
  return base::JoinPath(folder, fmt::format("{}-{}.jpg", n, kind));
}

}  // namespace orvo::scanner
