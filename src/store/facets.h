// Facets of a library browser: item counts per first letter and per filter value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvo::store {

// The items under one letter: "#", "a" to "z", or "~".
struct LetterBucket {
  std::string Key;
  int64_t Count = 0;

  bool operator==(const LetterBucket&) const = default;
};

// A filter value and the number of items that carry it.
struct FacetValue {
  std::string Value;
  int64_t Count = 0;

  bool operator==(const FacetValue&) const = default;
};

struct FacetYear {
  int64_t Value = 0;
  int64_t Count = 0;

  bool operator==(const FacetYear&) const = default;
};

// The filter values of a library with their item counts.
struct Facets {
  std::vector<FacetValue> Genres;
  std::vector<FacetYear> Years;
  std::vector<FacetValue> ContentRatings;
  std::vector<FacetValue> Resolutions;  // in ResolutionBuckets order
  std::vector<FacetValue> VideoRanges;  // in VideoRangeBuckets order
  std::vector<FacetValue> AudioLanguages;
  std::vector<FacetValue> SubtitleLanguages;
  std::vector<FacetValue> Studios;
  int64_t Unmatched = 0;
  int64_t Unplayed = 0;
};

}  // namespace orvo::store
