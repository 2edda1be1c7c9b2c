// A synthetic catalogue for benchmarks: films and shows with media, parts, streams, genres
// and one user's state, written in batched immediate transactions. Read benchmarks reuse the
// seeded files through OpenSeededCatalogue.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/context.h"
#include "base/error.h"
#include "db/open.h"
#include "store/store.h"

namespace orvo::benchseed {

struct SeedOptions {
  int films = 30000;  // film library
  int shows = 200;    // show library: shows x seasons x episodes
  int seasonsPerShow = 5;
  int episodesPerSeason = 20;
  int streamsPerPart = 3;  // video, audio, subtitle
  int batch = 1000;        // media items per transaction
};

struct SeedResult {
  int64_t items = 0;  // items rows (films, shows, seasons, episodes)
  int64_t rows = 0;   // every row written (items, media, parts, streams, taggings, user state)
};

// The user whose state the seed writes (continue watching, watched flags, ratings).
inline constexpr const char* seedPrincipal = "bench-user";
inline constexpr int64_t filmLibraryID = 1;
inline constexpr int64_t showLibraryID = 2;

// The shape scaled to about $ORVO_BENCH_ITEMS items (films and shows in the shape's proportion);
// the shape as it is when the variable is unset.
SeedOptions ScaledFromEnv(SeedOptions shape);
// The default shape (51,200 items) scaled the same way.
inline SeedOptions SeedOptionsFromEnv() { return ScaledFromEnv(SeedOptions{}); }

// Writes the catalogue into an empty, migrated store. Deterministic for given options.
base::Result<SeedResult> SeedCatalogue(const base::Context& ctx, store::Store& st, const SeedOptions& opts);

// Opens the seeded catalogue in dir (default: $ORVO_BENCH_DIR, else the temp folder's
// "orvo-bench"), seeding it first when it is missing or was seeded with other options.
base::Result<db::Databases> OpenSeededCatalogue(const SeedOptions& opts = SeedOptionsFromEnv(),
                                                std::filesystem::path dir = {});

}  // namespace orvo::benchseed
