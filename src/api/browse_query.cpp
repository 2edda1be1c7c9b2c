/*
 * Turns the query string of a library page into a checked filter, order and page for the store.
 * Paging, sort and direction values that make no sense fall back to defaults, while bad filter
 * values, search text or seeds are refused. The parser carries the first problem across all its
 * readers, so each can return an empty filter and let reading go on; the collected query is handed
 * out only if no problem was recorded by the end.
 */
#include "api/browse_query.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/reply.h"
#include "base/text.h"
#include "scanner/sort_title.h"

namespace orvo::api {

namespace {

// The messages below spell out 20, 64 and 200 as text, so a changed bound needs its message
// changed too.
constexpr std::size_t MaxListValues = 20;
constexpr std::size_t MaxValueBytes = 64;
constexpr std::size_t MaxQueryBytes = 200;
constexpr int64_t DefaultLimit = 50;
constexpr int64_t MaxLimit = 200;
constexpr uint32_t Low31Bits = 0x7fffffff;

// Reads the browse keys; a bad key records a problem when none is recorded yet, and adds no filter.
class BrowseParser {
 public:
  explicit BrowseParser(const listener::Request& r) : r_(r) {}

  const std::optional<problem::Problem>& problem() const { return first_; }

  // Later problems are dropped, so the order of the reads in parseBrowseQuery decides which bad
  // key the client hears about.
  void record(problem::Problem p) {
    if (!first_) first_ = std::move(p);
  }
  void fail(std::string title, std::string_view field) {
    record(problem::New(400, "validation_failed", std::move(title)).WithField(std::string(field)));
  }

  // An absent key and a bad one both give nullopt; only problem() tells them apart.
  std::optional<bool> boolPtr(std::string_view key) {
    const std::string raw = queryValue(r_, key);  // the trimmed view points into it
    std::string_view v = base::TrimSpace(raw);
    if (v.empty()) return std::nullopt;
    if (v == "1" || v == "true") return true;
    if (v == "0" || v == "false") return false;
    fail(std::string(key) + " must be true or false", key);
    return std::nullopt;
  }

  // Every non-empty trimmed value; nothing when one is too long or there are too many.
  std::optional<std::vector<std::string>> list(std::string_view key) {
    std::vector<std::string> kept;
    for (const auto& raw : queryValues(r_, key)) {
      std::string_view v = base::TrimSpace(raw);
      if (v.empty()) continue;
      if (v.size() > MaxValueBytes) {
        fail(std::string(key) + " values must be at most 64 characters", key);
        return std::nullopt;
      }
      kept.emplace_back(v);
    }
    // Counted after blank values are dropped, but repeated values each count.
    if (kept.size() > MaxListValues) {
      fail("At most 20 " + std::string(key) + " values", key);
      return std::nullopt;
    }
    return kept;
  }

  std::vector<std::string> texts(std::string_view key) { return list(key).value_or(std::vector<std::string>{}); }

  // One bad value discards the whole list. With step 10, 1990 passes and 1995 is refused; with
  // step 1 only the range matters.
  std::vector<int64_t> ints(std::string_view key, int64_t min, int64_t max, int64_t step) {
    auto values = list(key);
    if (!values) return {};
    std::vector<int64_t> out;
    for (const auto& v : *values) {
      auto n = base::ParseDecimal(v);
      if (!n || *n < min || *n > max || (step > 1 && *n % step != 0)) {
        fail(std::string(key) + (step > 1 ? " must be a decade such as 1990" : " must be a four-digit year"), key);
        return {};
      }
      out.push_back(*n);
    }
    return out;
  }

  // Values must match an allowed name exactly, including case.
  std::vector<std::string> oneOf(std::string_view key, std::span<const std::string_view> allowed) {
    auto values = list(key);
    if (!values) return {};
    for (const auto& v : *values) {
      if (std::find(allowed.begin(), allowed.end(), v) == allowed.end()) {
        fail("Unknown " + std::string(key) + " value", key);
        return {};
      }
    }
    return *values;
  }

 private:
  const listener::Request& r_;
  std::optional<problem::Problem> first_;
};

// An unreadable or negative offset means the first page, not a problem.
int64_t readOffset(const listener::Request& r) {
  auto n = base::ParseDecimal(queryValue(r, "offset"));
  return n && *n > 0 ? *n : 0;
}

// An absent or unreadable limit gives 50, 500 is cut to 200 and -5 becomes 0. HandleLibraryItems
// reads no page for 0 and answers with the total alone.
int64_t readLimit(const listener::Request& r) {
  auto n = base::ParseDecimal(queryValue(r, "limit"));
  return n ? std::clamp<int64_t>(*n, 0, MaxLimit) : DefaultLimit;
}

// An unknown or absent name falls back to the first key, so the table must not be empty.
const store::SortKey& sortKeyOf(std::string_view name) {
  for (const auto& k : store::SortKeys)
    if (k.Key == name) return k;
  return store::SortKeys.front();  // "title"
}

}  // namespace

uint32_t ClockSeed() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  // The low 31 bits of a nanosecond count wrap about every 2.1 seconds, so seeds vary between
  // calls but do not grow with time.
  return uint32_t(uint64_t(ns.count()) & Low31Bits);
}

std::expected<BrowseQuery, problem::Problem> parseBrowseQuery(const listener::Request& r,
                                                              const store::Library& library) {
  BrowseQuery q;
  q.offset = readOffset(r);
  q.limit = readLimit(r);
  q.filter.LibraryType = library.Type;

  BrowseParser p(r);
  q.filter.Matched = p.boolPtr("matched");
  q.filter.Watched = p.boolPtr("watched");
  q.filter.InProgress = p.boolPtr("inProgress");
  q.filter.Genres = p.texts("genre");
  q.filter.ContentRatings = p.texts("contentRating");
  q.filter.Studios = p.texts("studio");
  q.filter.AudioLanguages = p.texts("audioLanguage");
  q.filter.SubtitleLanguages = p.texts("subtitleLanguage");
  q.filter.Years = p.ints("year", 1870, 2100, 1);
  q.filter.Decades = p.ints("decade", 1870, 2100, 10);
  q.filter.Resolutions = p.oneOf("resolution", store::ResolutionBuckets);
  q.filter.VideoRanges = p.oneOf("videoRange", store::VideoRangeBuckets);

  // Goes through record, as fail would replace the ready-made problem with one of its own.
  if (auto text = freeTextQuery(r, "q"); !text) {
    p.record(text.error());
  } else if (!text->empty()) {
    if (text->size() > MaxQueryBytes) {
      p.fail("q must be at most 200 characters", "q");
    } else {
      q.filter.Query = *text;
      q.filter.QueryFolded = scanner::SortTitle(*text);
    }
  }

  const store::SortKey& key = sortKeyOf(queryValue(r, "sort"));
  q.order.Key = std::string(key.Key);
  q.order.Desc = key.DefaultDesc;
  std::string direction = queryValue(r, "order");
  // Any other value, or none, keeps the sort key's default direction.
  if (direction == "asc") q.order.Desc = false;
  if (direction == "desc") q.order.Desc = true;

  if (key.Key == "random") {
    uint32_t seed = ClockSeed();
    std::string given = queryValue(r, "seed");
    // Lets HandleLibraryItems swap in the seed of a page read ahead; a seed the client named has
    // to stay, or its next page would come from another shuffle.
    q.seedFromClock = given.empty();
    if (!given.empty()) {
      auto n = base::ParseDecimal(given);
      if (n && *n >= 0) {
        // Larger seeds are folded, not refused: 2147483649 becomes 1. The reply carries the folded
        // value, which gives the same order when sent back.
        seed = uint32_t(uint64_t(*n) & Low31Bits);
      } else {
        p.fail("seed must be a non-negative integer", "seed");
      }
    }
    q.order.Seed = seed;
    q.seed = seed;
  }

  // Checked last, so a query with some filters left out because of a problem never reaches the
  // store.
  if (p.problem()) return std::unexpected(*p.problem());
  return q;
}

}  // namespace orvo::api
