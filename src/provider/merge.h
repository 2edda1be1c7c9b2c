// What a Result lacks, and the merge of the Results of a provider chain.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "provider/matcher.h"

namespace orvo::provider {

// A mask of twelve fields of a Result; GapsOf sets the bit of each missing one.
using Fields = uint32_t;
inline constexpr Fields FieldSummary = 1;
inline constexpr Fields FieldTagline = 2;
inline constexpr Fields FieldContentRating = 4;
inline constexpr Fields FieldStudio = 8;
inline constexpr Fields FieldReleaseDate = 16;
inline constexpr Fields FieldRuntime = 32;
inline constexpr Fields FieldYear = 64;
inline constexpr Fields FieldGenres = 128;
inline constexpr Fields FieldRatings = 256;
inline constexpr Fields FieldExternalIDs = 512;
inline constexpr Fields FieldPoster = 1024;
inline constexpr Fields FieldBackdrop = 2048;
inline constexpr Fields MetadataFields = 1023;
inline constexpr Fields ImageFields = FieldPoster | FieldBackdrop;
inline constexpr Fields AllFields = MetadataFields | ImageFields;

// The fields missing from r (blank texts, a runtime not above 0 and empty lists count as
// missing; a year of 0 does not); none lacks all.
Fields GapsOf(const Result* r);

// The fields a provider can fill: "tvdb" has no taglines and ratings, every other provider all.
Fields fieldsByProvider(std::string_view provider);

// The first present Result, each blank field filled from the later ones in order (ratings and
// external ids as unions by provider); none when no entry is present. The inputs stay as they are.
std::optional<Result> Merge(std::span<const Result* const> results);

}  // namespace orvo::provider
