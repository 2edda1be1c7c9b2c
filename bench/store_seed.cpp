/*
 * Fills a catalogue with repeatable synthetic films and shows for benchmarks, and reuses it
 * between runs. OpenSeededCatalogue compares a stamp of the requested sizes with the one kept in
 * the database; if they differ, it deletes the files, has SeedCatalogue write new ones and stores
 * the stamp last. SeedCatalogue commits libraries and genres first, then films, then shows, with a
 * Writer inserting the rows of each batch. One Rng runs through the whole seeding, so the order of
 * draws decides the data.
 */
#include "store_seed.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace orvo::benchseed {

namespace {

constexpr std::array<const char*, 24> words = {"Night", "River",   "Silent", "Empire", "Garden", "Storm",
                                               "Last",  "Winter",  "Golden", "Shadow", "Ocean",  "Iron",
                                               "Paper", "Crimson", "Lost",   "City",   "Echo",   "Wild",
                                               "Glass", "North",   "Amélie", "Fire",   "Moon",   "Harbor"};
constexpr std::array<const char*, 12> genres = {"Drama",  "Comedy",    "Action",      "Thriller", "Horror",  "Romance",
                                                "Sci-Fi", "Animation", "Documentary", "Crime",    "Fantasy", "Family"};

// A small deterministic generator (splitmix64).
struct Rng {
  // The whole state, advanced by every draw. Pass the generator by reference: a copy would hand
  // out the same values again. One extra draw shifts everything that follows.
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1; n must be above zero, as it is the divisor.
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
};

// Joins one to three words drawn independently, so a title can repeat a word and two items can
// share a title. Callers add an index or a hash where a path must differ.
std::string Title(Rng& rng) {
  int n = 1 + rng.below(3);
  std::string t;
  for (int i = 0; i < n; ++i) {
    if (i) t += ' ';
    t += words[rng.below(static_cast<int>(words.size()))];
  }
  return t;
}

// The prepared inserts of one transaction.
struct Writer {
  // Bound to one transaction, so each batch builds its own Writer; out and rng are references too,
  // which lets the counts and the random sequence carry on from batch to batch.
  db::Tx& tx;
  int64_t now;
  SeedResult& out;
  const SeedOptions& opts;
  Rng& rng;

  // Returns the new row's id, which callers pass on as the parent of the next level or as the
  // owner of genres and media. parent is empty for films and shows, the show for a season and the
  // season for an episode.
  base::Result<int64_t> item(int64_t library, const char* type, std::optional<int64_t> parent, std::string guid,
                             const std::string& title, std::optional<int64_t> idx, std::optional<std::string> key) {
    // Years run from 1950 to 2024, and days stop at 28 so that the date exists in every month. now
    // is in milliseconds, so added_at lies less than 2^30 ms, about 12.4 days, before it.
    auto id = tx.Insert(
        "INSERT INTO items(library_id, metadata_type, parent_id, guid, title, sort_title, year, summary, added_at,"
        " updated_at, idx, local_key, release_date, rating) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        library, type, parent, guid, title, title, 1950 + rng.below(75), "A synthetic item for benchmarks.",
        now - rng.below(1 << 30), now, idx, key,
        fmt::format("{}-{:02}-{:02}", 1950 + rng.below(75), 1 + rng.below(12), 1 + rng.below(28)),
        rng.below(100) / 10.0);
    if (id) ++out.items, ++out.rows;
    return id;
  }

  // Draws a tag id from 1 to 12, matching the ids SeedCatalogue gives the genres. A film calls
  // this twice and may draw the same tag again, so the count from Exec is added instead of a fixed
  // 1.
  base::Result<void> genre(int64_t item) {
    int64_t tag = 1 + rng.below(static_cast<int>(genres.size()));
    auto r = tx.Exec("INSERT OR IGNORE INTO taggings(tag_id, item_id) VALUES (?, ?)", tag, item);
    if (!r) return base::Fail(r.error());
    out.rows += *r;
    return {};
  }

  // Media, one part and its streams for a playable item, and sometimes the user's state.
  base::Result<void> mediaTree(int64_t item, const std::string& hash, const std::string& path) {
    // About two items in three are 1080p h264, the others 2160p hevc. The choice is kept so that
    // the video streams below agree with the media row.
    bool hd = rng.below(3) != 0;
    int width = hd ? 1920 : 3840, height = hd ? 1080 : 2160;
    int64_t duration = 1200000 + rng.below(6000000);
    auto media = tx.Insert(
        "INSERT INTO media(item_id, container, video_codec, audio_codec, bitrate, width, height, duration_ms)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        item, "matroska", hd ? "h264" : "hevc", "aac", 8000000, width, height, duration);
    if (!media) return base::Fail(media.error());
    // now * 1000000 turns milliseconds into nanoseconds; the product, about 1.77e18, still fits in
    // int64_t.
    auto part = tx.Insert(
        "INSERT INTO parts(media_id, path, size_bytes, mtime_ns, duration_ms, content_hash, probe_version)"
        " VALUES (?, ?, ?, ?, ?, ?, 3)",
        *media, path, int64_t(1) << 30, now * 1000000, duration, hash);
    if (!part) return base::Fail(part.error());
    out.rows += 2;
    static constexpr const char* types[] = {"video", "audio", "subtitle"};
    // Types repeat in threes and only the first three streams are default. Stream 4, for example,
    // has 4 % 3 = 1: aac audio in "eng" with 6 channels, no width or height, and not default.
    for (int s = 0; s < opts.streamsPerPart; ++s) {
      const char* type = types[s % 3];
      bool video = s % 3 == 0;
      auto r = tx.Exec(
          "INSERT INTO streams(part_id, stream_index, type, codec, language, channels, width, height, bitrate,"
          " frame_rate, is_default, color_transfer, pix_fmt) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          *part, s, type, video ? (hd ? "h264" : "hevc") : (s % 3 == 1 ? "aac" : "subrip"), video ? "" : "eng",
          s % 3 == 1 ? std::optional<int>(6) : std::nullopt, video ? std::optional<int>(width) : std::nullopt,
          video ? std::optional<int>(height) : std::nullopt, 4000000, video ? 23.976 : 0.0, s < 3,
          video && !hd ? std::optional<std::string_view>("smpte2084") : std::nullopt,
          video ? std::optional<std::string_view>("yuv420p10le") : std::nullopt);
      if (!r) return base::Fail(r.error());
      ++out.rows;
    }
    // About one item in twenty gets a state row. A watched one has offset 0 and one view; an
    // unwatched one stops a third of the way in, so a duration of 3000000 gives 1000000.
    if (rng.below(20) == 0) {
      bool watched = rng.below(2) == 0;
      auto r = tx.Exec(
          "INSERT INTO user_item_state(principal_id, item_id, watched, view_offset_ms, view_count, rating,"
          " last_viewed_at, updated_at, state_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          seedPrincipal, item, watched, watched ? 0 : duration / 3, watched ? 1 : 0,
          rng.below(4) == 0 ? std::optional<double>(rng.below(10)) : std::nullopt, now - rng.below(1 << 28), now, now);
      if (!r) return base::Fail(r.error());
      ++out.rows;
    }
    return {};
  }
};

}  // namespace

// The result counts only what the Writer inserts, not libraries, locations or tags. An error ends
// the run at once, and batches committed before it are not undone here.
base::Result<SeedResult> SeedCatalogue(const base::Context& ctx, store::Store& st, const SeedOptions& opts) {
  SeedResult out;
  Rng rng{42};
  int64_t now = 1765700000000;
  {
    // Committed before any item, since later rows refer to these library and tag ids.
    auto tx = st.BeginWrite(ctx);
    if (!tx) return base::Fail(tx.error());
    auto libs = tx->ExecScript(fmt::format(
        "INSERT INTO libraries(id, type, title, created_at, updated_at) VALUES ({0}, 'movie', 'Films', {2}, {2}),"
        " ({1}, 'show', 'Shows', {2}, {2});"
        "INSERT INTO library_locations(library_id, path) VALUES ({0}, '/media/films'), ({1}, '/media/shows');",
        filmLibraryID, showLibraryID, now));
    if (!libs) return base::Fail(libs.error());
    for (std::size_t i = 0; i < genres.size(); ++i) {
      auto r = tx->Exec("INSERT INTO tags(id, type, name) VALUES (?, 'genre', ?)", int64_t(i + 1), genres[i]);
      if (!r) return base::Fail(r.error());
    }
    if (auto r = tx->Commit(); !r) return base::Fail(r.error());
  }

  // Films, batch by batch.
  for (int start = 0; start < opts.films; start += opts.batch) {
    auto tx = st.BeginWrite(ctx);
    if (!tx) return base::Fail(tx.error());
    Writer w{*tx, now, out, opts, rng};
    for (int i = start; i < std::min(opts.films, start + opts.batch); ++i) {
      // The same 16 hex digits serve as guid, content hash and file name, tying the item to its
      // part.
      std::string hash = fmt::format("{:016x}", rng.next());
      std::string title = Title(rng);
      auto item =
          w.item(filmLibraryID, "movie", std::nullopt, "local://bench/" + hash, title, std::nullopt, std::nullopt);
      if (!item) return base::Fail(item.error());
      if (auto r = w.genre(*item); !r) return base::Fail(r.error());
      if (auto r = w.genre(*item); !r) return base::Fail(r.error());
      if (auto r = w.mediaTree(*item, hash, fmt::format("/media/films/{} ({})/{}.mkv", title, i, hash)); !r)
        return base::Fail(r.error());
    }
    if (auto r = tx->Commit(); !r) return base::Fail(r.error());
  }

  // Shows: one transaction per run of episodes of about one batch.
  int perShow = opts.seasonsPerShow * opts.episodesPerSeason;
  // With 2 seasons of 10 episodes and a batch of 500, this is 500 / 20 = 25 shows. The inner max
  // avoids dividing by zero when shows have no episodes; the outer one keeps the loop moving when
  // one show exceeds a batch.
  int showsPerTx = std::max(1, opts.batch / std::max(1, perShow));
  for (int start = 0; start < opts.shows; start += showsPerTx) {
    auto tx = st.BeginWrite(ctx);
    if (!tx) return base::Fail(tx.error());
    Writer w{*tx, now, out, opts, rng};
    for (int s = start; s < std::min(opts.shows, start + showsPerTx); ++s) {
      std::string name = Title(rng) + " " + std::to_string(s);
      std::string key = fmt::format("show-{}", s);
      auto show =
          w.item(showLibraryID, "show", std::nullopt, fmt::format("local://bench/2/{}", key), name, std::nullopt, key);
      if (!show) return base::Fail(show.error());
      if (auto r = w.genre(*show); !r) return base::Fail(r.error());
      for (int se = 1; se <= opts.seasonsPerShow; ++se) {
        // Season keys extend the show's key: season 2 of show 7 gets "show-7/2".
        std::string skey = fmt::format("{}/{}", key, se);
        auto season = w.item(showLibraryID, "season", *show, fmt::format("local://bench/2/{}", skey),
                             fmt::format("Season {}", se), se, skey);
        if (!season) return base::Fail(season.error());
        for (int e = 1; e <= opts.episodesPerSeason; ++e) {
          std::string hash = fmt::format("{:016x}", rng.next());
          auto ep = w.item(showLibraryID, "episode", *season, "local://bench/" + hash, Title(rng), e, std::nullopt);
          if (!ep) return base::Fail(ep.error());
          auto path = fmt::format("/media/shows/{}/Season {:02}/S{:02}E{:02}.mkv", name, se, se, e);
          if (auto r = w.mediaTree(*ep, hash, path); !r) return base::Fail(r.error());
        }
      }
    }
    if (auto r = tx->Commit(); !r) return base::Fail(r.error());
  }
  return out;
}

SeedOptions ScaledFromEnv(SeedOptions opts) {
  const char* env = std::getenv("ORVO_BENCH_ITEMS");
  if (!env || !*env) return opts;
  // Items per show: the show itself, its seasons and their episodes. 2 seasons of 10 episodes give
  // 1 + 2 * 11 = 23, so 1000 films and 100 shows make 3300 items, and a target of 33000 scales
  // both by 10.
  const int perShow = 1 + opts.seasonsPerShow * (1 + opts.episodesPerSeason);
  const double scale = std::strtod(env, nullptr) / double(opts.films + opts.shows * perShow);
  // Text that is not a number parses as 0 and leaves the options unchanged.
  if (scale <= 0) return opts;
  opts.films = std::max(1, int(opts.films * scale + 0.5));
  opts.shows = std::max(1, int(opts.shows * scale + 0.5));
  return opts;
}

// Databases in dir that don't carry the matching stamp are deleted, so dir must not hold any worth
// keeping.
base::Result<db::Databases> OpenSeededCatalogue(const SeedOptions& opts, std::filesystem::path dir) {
  if (dir.empty()) {
    const char* env = std::getenv("ORVO_BENCH_DIR");
    dir = env && *env ? std::filesystem::path(env) : std::filesystem::temp_directory_path() / "orvo-bench";
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail("create " + dir.string() + ": " + ec.message());
  std::string stamp = fmt::format("{}/{}x{}x{}/{}", opts.films, opts.shows, opts.seasonsPerShow, opts.episodesPerSeason,
                                  opts.streamsPerPart);
  base::Context ctx;
  auto dbs = db::Open(dir / "orvo.db", dir / "stats.db");
  if (dbs) {
    store::Store st(dbs->catalogue, dbs->stats);
    auto have = st.CloudState(ctx, "bench:seed");
    if (have && *have == stamp) {
      // A run that wrote and was stopped leaves its WAL behind, and every read would then search
      // it; a server finds its files folded in after its own clean stop.
      if (auto folded = db::CheckpointTruncate(ctx, *dbs->catalogue); !folded) return base::Fail(folded.error());
      return dbs;
    }
    // Both are closed before their files are removed and opened anew below.
    dbs->catalogue->Close();
    dbs->stats->Close();
  }
  // SQLite's -wal and -shm files go too, as a leftover log must not meet a new database. A file
  // that doesn't exist is no error for remove.
  for (const char* name : {"orvo.db", "orvo.db-wal", "orvo.db-shm", "stats.db", "stats.db-wal", "stats.db-shm"})
    std::filesystem::remove(dir / name, ec);
  dbs = db::Open(dir / "orvo.db", dir / "stats.db");
  if (!dbs) return dbs;
  store::Store st(dbs->catalogue, dbs->stats);
  if (auto r = SeedCatalogue(ctx, st, opts); !r) return base::Fail(r.error());
  // Written only after seeding succeeds, so an interrupted run has no stamp and the next call
  // starts over.
  if (auto r = st.SetCloudState(ctx, "bench:seed", stamp); !r) return base::Fail(r.error());
  return dbs;
}

}  // namespace orvo::benchseed
