// The metadata service's records as its answers carry them, and the parameters of its requests.
// Optional keys are std::optional; a missing required key reads as empty text, zero or an empty
// list. Dates are "YYYY-MM-DD" text that was checked on decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvo::provider::gen {

struct ExternalId {
  std::string id;
  std::string provider;  // "tmdb", "imdb", "tvdb", ...
};

struct Rating {
  std::string provider;
  float value = 0;
  std::optional<int64_t> votes;
};

// One search hit.
struct Candidate {
  std::optional<std::vector<ExternalId>> externalIds;
  std::string guid;
  std::string key;
  std::optional<std::string> posterUrl;
  float score = 0;
  std::optional<std::string> summary;
  std::string title;
  std::string type;  // "movie", "show"
  std::optional<int64_t> year;
};

struct MatchResponse {
  std::vector<Candidate> candidates;
};

// The record of one entry: a film, show, season or episode.
struct Metadata {
  std::optional<std::string> airDate;
  std::optional<int64_t> childCount;
  std::optional<std::string> contentRating;
  std::optional<std::vector<ExternalId>> externalIds;
  std::optional<std::vector<std::string>> genres;
  std::optional<std::string> grandparentGuid;
  std::string guid;
  std::optional<int64_t> index;
  std::string key;
  std::optional<std::string> originalTitle;
  std::optional<std::string> parentGuid;
  std::optional<std::vector<Rating>> ratings;
  std::optional<std::string> releaseDate;
  std::optional<int64_t> runtimeMs;
  std::optional<std::string> sortTitle;
  std::optional<std::string> studio;
  std::optional<std::string> summary;
  std::optional<std::string> tagline;
  std::string title;
  std::string type;  // "show", "movie", "season", "episode"
  std::optional<int64_t> year;
};

struct ListMeta {
  int64_t limit = 0;
  int64_t offset = 0;
  int64_t total = 0;
};

struct ChildrenPage {
  std::vector<Metadata> items;
  ListMeta meta;
};

// One entry of an image catalogue.
struct Image {
  std::optional<int64_t> height;
  std::optional<std::string> language;
  std::string provenance;
  float score = 0;
  std::string type;  // "logo", "thumb", "banner", "poster", "backdrop"
  std::string url;
  std::optional<int64_t> width;
};

struct ImagesResponse {
  std::vector<Image> images;
};

// The service's error body (application/problem+json).
struct Problem {
  std::string code;
  std::optional<std::string> detail;
  int64_t status = 0;
  std::string title;
  std::string type;
};

// What a provider base offers.
struct ProviderDescriptor {
  std::string authMode;  // "bearer", "none"
  std::vector<std::string> features;
  std::string guidScheme;
  std::string id;
  std::string name;
  std::optional<std::vector<std::string>> orders;
  int64_t maxLimit = 0;
  std::vector<std::string> types;
  std::string version;
};

struct MatchCandidatesParams {
  std::string Type;  // required: "movie" or "show"
  std::optional<std::string> Title;
  std::optional<int64_t> Year;
  std::optional<std::string> Imdb;
  std::optional<std::string> Tmdb;
  std::optional<std::string> Tvdb;
  std::optional<std::string> Language;
};

struct GetMetadataParams {
  std::optional<std::string> Language;
  std::optional<std::string> Order;
  std::optional<std::string> IfNoneMatch;
};

struct GetMetadataChildrenParams {
  std::optional<std::string> Language;
  std::optional<std::string> Order;
  std::optional<int64_t> Offset;
  std::optional<int64_t> Limit;
  std::optional<std::string> IfNoneMatch;
};

struct GetMetadataImagesParams {
  std::optional<std::string> Type;
  std::optional<std::string> IfNoneMatch;
};

}  // namespace orvo::provider::gen
