/*
 * Runs the embedded migrations against real SQLite files in temporary folders and checks the
 * schema, rows, log lines and errors they leave. EmbeddedMigrations supplies the list for a
 * folder, MigrateUp and MigrateDown move one connection to a chosen version, and Open,
 * OpenWithLogger and OpenMigrated do the upward run while opening. The data tests share a pattern:
 * migrate to an old version, insert rows in that shape, migrate the rest, then read back through
 * Count. Pool::Open does not migrate, so tests use it to stop at an old version or to look at what
 * a failed run left on disk.
 */
#include "db/migrate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "db/open.h"
#include "temp_dir.h"

namespace orvo::db {
namespace {

using namespace std::chrono_literals;

// The catalogue's current schema version: its last embedded migration.
int64_t catalogueVersion() {
  // Read once and kept for the whole run. The last entry is taken as the highest version, so the
  // list must be in ascending order. Several tests also use this number as the count of
  // migrations, which holds only while versions run 1, 2, 3 and on without a gap.
  static const int64_t v = EmbeddedMigrations("orvo").value().back().version;
  return v;
}

// Captures log lines as text.
struct LogCapture {
  // The mutex and the lines sit behind shared pointers because the log handler takes its own
  // copies of them: a logger may outlive the capture that made it, and both still see the same
  // lines.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  base::Logger logger() const {
    auto m = mu;
    auto l = lines;
    base::TextHandlerOptions opts;
    // With the level at Debug, a count of 0 also covers debug lines and not just the louder ones.
    opts.minLevel = base::level::Debug;
    return base::Logger(base::NewTextHandler(
        [m, l](std::string_view s) {
          std::lock_guard lock(*m);
          l->emplace_back(s);
        },
        opts));
  }
  // Counts lines, not occurrences: a line that holds the needle twice adds 1. It takes the same
  // lock as the handler, so it may run while something is still logging.
  int count(std::string_view needle) const {
    std::lock_guard lock(*mu);
    int n = 0;
    for (const auto& s : *lines) n += s.find(needle) != std::string::npos;
    return n;
  }
};

// A failure is recorded with EXPECT, because ASSERT cannot be used in a function that returns a
// value. The caller then goes on with an empty list.
std::vector<Migration> Files(std::string_view folder) {
  auto m = EmbeddedMigrations(folder);
  EXPECT_TRUE(m) << m.error().Message();
  return m ? *m : std::vector<Migration>{};
}

// Returns -1 when the version cannot be read, which equals no version the tests expect, so the
// caller's comparison fails as well.
int64_t Version(Pool& pool) {
  auto c = pool.Conn(base::Context());
  auto v = SchemaVersion(*c);
  EXPECT_TRUE(v);
  return v ? *v : -1;
}

// Returns the first column of a one-row result, whatever it holds; some callers select a rowid and
// not a COUNT. It stays at -1 if the query fails or no row reaches the callback.
int64_t Count(Pool& pool, const std::string& sql) {
  int64_t n = -1;
  auto st = pool.Query(base::Context(), sql);
  EXPECT_TRUE(st) << st.error().Message();
  if (st) {
    EXPECT_TRUE(st->One([&](const Row& r) { n = r.Int64(0); }));
  }
  return n;
}

// Makes SQL text independent of its layout. A gap is only remembered when seen and is written just
// before the next visible character, so leading and trailing space vanish: "  a \n b " becomes "a
// b".
std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    // The cast matters for bytes above 127, as in UTF-8 text: isspace has undefined behaviour for
    // negative values other than EOF.
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// A readable dump of the schema: each table's columns in order (type, NOT NULL, default, key)
// and every object's SQL from sqlite_master.
std::string DumpSchema(Pool& pool) {
  base::Context ctx;
  auto c = pool.Conn(ctx);
  std::ostringstream out;
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> objects;
  {
    // The rows are copied out and the statement ends with this block before the loop below runs
    // further queries on the same connection. The ORDER BY keeps the dump stable whatever order
    // objects were created in. SQLite stores NULL as the SQL of indexes it makes itself for UNIQUE
    // and PRIMARY KEY, hence the COALESCE.
    auto st = c->Query("SELECT type, name, tbl_name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
    EXPECT_TRUE(st->Each([&](const Row& r) { objects.emplace_back(r.Text(0), r.Text(1), r.Text(2), r.Text(3)); }));
  }
  for (const auto& [type, name, table, sql] : objects) {
    out << type << " " << name;
    if (type != "table") out << " ON " << table;
    out << "\n";
    if (type == "table") {
      auto cols = c->Query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", name);
      EXPECT_TRUE(cols->Each([&](const Row& r) {
        out << "  " << r.Text(0) << " " << r.Text(1);
        if (r.Flag(2)) out << " NOT NULL";
        if (!r.IsNull(3)) out << " DEFAULT " << r.Text(3);
        // pk is 0 for a column outside the primary key and otherwise its place in the key counted
        // from 1, so a two-column key shows as PK1 and PK2.
        if (r.Int64(4)) out << " PK" << r.Int64(4);
        out << "\n";
      }));
    }
    if (!sql.empty()) out << "  sql: " << CollapseSpace(sql) << "\n";
  }
  return out.str();
}

// With ORVO_UPDATE_GOLDEN set, the dump replaces the golden file and nothing is compared. An
// ASSERT in here leaves only this function, so the calling test carries on to its next line.
void CompareGolden(const std::string& dump, const std::string& name) {
  std::filesystem::path golden = std::filesystem::path(ORVO_SOURCE_DIR) / "tests/db/golden" / name;
  if (std::getenv("ORVO_UPDATE_GOLDEN")) {
    ASSERT_TRUE(base::WriteFileAtomic(golden, dump, 0644));
    return;
  }
  auto want = base::ReadFile(golden);
  ASSERT_TRUE(want) << want.error().Message();
  EXPECT_EQ(dump, *want) << "schema differs from " << golden << " (ORVO_UPDATE_GOLDEN=1 rewrites it)";
}

// Covers a first start from no files at all: versions, schema dumps, log lines and file modes,
// then a second start on the same files.
TEST(Migrate, NewDatabasesReachCurrentSchema) {
  testing::TempDir dir;
  LogCapture logs;
  auto log = logs.logger();
  auto dbs = OpenWithLogger(dir / "orvo.db", dir / "stats.db", &log);
  ASSERT_TRUE(dbs) << dbs.error().Message();
  EXPECT_EQ(Version(*dbs->catalogue), catalogueVersion());
  EXPECT_EQ(Version(*dbs->stats), 2);
  CompareGolden(DumpSchema(*dbs->catalogue), "orvo.schema");
  CompareGolden(DumpSchema(*dbs->stats), "stats.schema");

  // Each migration logs one line, so the number of lines equals the version reached.
  EXPECT_EQ(logs.count("Migration applied to 'orvo.db': "), catalogueVersion());
  EXPECT_EQ(logs.count("Migration applied to 'orvo.db': 0003_library_management.sql ("), 1);
  EXPECT_EQ(logs.count("Migration applied to 'stats.db': "), 2);
  EXPECT_EQ(logs.count("Database 'orvo.db' at schema version " + std::to_string(catalogueVersion())), 1);
  EXPECT_EQ(logs.count("Database 'stats.db' at schema version 2"), 1);
  EXPECT_EQ(logs.count("opened — WAL, busy_timeout 5000 ms, journal_size_limit 64 MB"), 2);

  // This has to run while both databases are open: SQLite normally removes the -wal and -shm files
  // when the last connection closes. The side files hold database content too, so they need the
  // same owner-only mode as the main file.
  for (const char* name : {"orvo.db", "orvo.db-wal", "orvo.db-shm", "stats.db", "stats.db-wal", "stats.db-shm"}) {
    // The mask drops the file type bits and leaves the permissions, to compare with 0600.
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }

  // A second start finds nothing to do and logs only the version line.
  dbs->catalogue->Close();
  dbs->stats->Close();
  LogCapture again;
  auto log2 = again.logger();
  auto dbs2 = OpenWithLogger(dir / "orvo.db", dir / "stats.db", &log2);
  ASSERT_TRUE(dbs2);
  EXPECT_EQ(again.count("Migration applied"), 0);
  EXPECT_EQ(again.count("Database 'orvo.db' at schema version " + std::to_string(catalogueVersion())), 1);
}

// In an SQLite URI file name, ? starts the parameters, # starts the fragment and %20 decodes to a
// space. The exists check below shows that the file landed under the literal folder name and not
// under a shortened or decoded one.
TEST(Migrate, PathWithSpecialCharactersOpens) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "my data?#%20");
  auto dbs = Open(dir / "my data?#%20" / "orvo.db", dir / "my data?#%20" / "stats.db");
  ASSERT_TRUE(dbs) << dbs.error().Message();
  EXPECT_TRUE(std::filesystem::exists(dir / "my data?#%20" / "orvo.db"));
  EXPECT_EQ(Version(*dbs->catalogue), catalogueVersion());
}

// Takes a catalogue with rows at version 2 through all later migrations and checks that ids and
// values survive, that new columns get their defaults, and that cascades and the full-text index
// still work.
TEST(Migrate, VersionTwoCatalogueMigratesWithRowsAndIDs) {
  testing::TempDir dir;
  base::Context ctx;
  {
    // The block lets go of this pool and its connection before OpenWithLogger opens the same file.
    auto pool = Pool::Open(dir / "orvo.db");
    ASSERT_TRUE(pool);
    auto c = (*pool)->Conn(ctx);
    // The last argument is the version to stop at; leaving it out, as other tests do, runs to the
    // end of the list.
    ASSERT_TRUE(MigrateUp(*c, Files("orvo"), nullptr, 2));
    ASSERT_EQ(*SchemaVersion(*c), 2);
    ASSERT_TRUE(c->ExecScript(R"(
      INSERT INTO libraries(id, type, title, provider_chain, created_at, updated_at) VALUES (5, 'movie', 'Films', '["http://m"]', 1, 2);
      INSERT INTO library_locations(id, library_id, path) VALUES (3, 5, '/media/films');
      INSERT INTO items(id, library_id, metadata_type, guid, title, sort_title, year, added_at, updated_at, tagline)
        VALUES (40, 5, 'movie', 'local://s/h1', 'Amélie', 'Amelie', 2001, 10, 11, 'Fate');
      INSERT INTO items(id, library_id, metadata_type, guid, title, sort_title, added_at, updated_at, deleted_at)
        VALUES (41, 5, 'movie', 'local://s/h2', 'Gone Film', 'Gone Film', 10, 11, 12);
      INSERT INTO media(id, item_id, container) VALUES (7, 40, 'mkv');
      INSERT INTO parts(id, media_id, path, size_bytes, mtime_ns, content_hash) VALUES (9, 7, '/media/films/a.mkv', 100, 5, 'h1');
      INSERT INTO streams(part_id, stream_index, type, codec) VALUES (9, 0, 'video', 'h264');
      INSERT INTO user_item_state(principal_id, item_id, watched, view_count, rating, last_viewed_at, updated_at)
        VALUES ('u1', 40, 1, 2, 8.5, 500, 600);
      INSERT INTO user_item_state(principal_id, item_id, watched, rating, updated_at) VALUES ('u2', 40, 1, NULL, 700);
      INSERT INTO item_metadata_state(item_id, provider_base, provider_guid, matched_at, refreshed_at)
        VALUES (40, 'http://m', 'orvo://movie/tmdb-1', 1, 2);
      INSERT INTO cloud_state(key, value, updated_at) VALUES ('pref:customCertificateKey', 'secret', 1), ('pref:ipv6Enabled', '1', 1), ('pref:keep', 'x', 1);
    )"));
  }
  LogCapture logs;
  auto log = logs.logger();
  auto dbs = OpenWithLogger(dir / "orvo.db", dir / "stats.db", &log);
  ASSERT_TRUE(dbs) << dbs.error().Message();
  Pool& p = *dbs->catalogue;
  EXPECT_EQ(Version(p), catalogueVersion());
  // Versions 1 and 2 were applied above without a logger, so only the later ones show up here.
  EXPECT_EQ(logs.count("Migration applied to 'orvo.db': "), catalogueVersion() - 2);
  // language and settings were not part of the insert, so 'en-US' and '{}' come from the
  // migrations. The other values must be the inserted ones.
  EXPECT_EQ(Count(p,
                  "SELECT COUNT(*) FROM libraries WHERE id = 5 AND language = 'en-US' AND settings = '{}' "
                  "AND provider_chain = '[\"http://m\"]' AND created_at = 1"),
            1);
  EXPECT_EQ(Count(p, "SELECT COUNT(*) FROM items WHERE id = 40 AND tagline = 'Fate' AND year = 2001 AND idx IS NULL"),
            1);
  EXPECT_EQ(Count(p, "SELECT COUNT(*) FROM items WHERE id = 41 AND deleted_at = 12"), 1);
  EXPECT_EQ(Count(p, "SELECT COUNT(*) FROM parts WHERE id = 9 AND probe_version = 0"), 1);
  EXPECT_EQ(Count(p, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  // The full-text index finds the old titles, accents folded.
  EXPECT_EQ(Count(p, "SELECT rowid FROM items_fts WHERE items_fts MATCH 'amelie'"), 40);
  // Cascades hold on the rebuilt tables.
  ASSERT_TRUE(p.Exec(base::Context(), "DELETE FROM libraries WHERE id = 5"));
  // Streams lie deepest in the chain: library 5, item 40, media 7, part 9, then the stream. One
  // DELETE on libraries has to pass through every link to empty this table.
  EXPECT_EQ(Count(p, "SELECT COUNT(*) FROM streams"), 0);
  EXPECT_EQ(Count(p, "SELECT COUNT(*) FROM library_locations"), 0);
  EXPECT_EQ(Count(p, "SELECT COUNT(*) FROM item_metadata_state"), 0);
  EXPECT_EQ(Count(p, "SELECT COUNT(*) FROM items_fts WHERE items_fts MATCH 'amelie'"), 0);
  // Retired preferences are gone, others stay.
  EXPECT_EQ(Count(p, "SELECT COUNT(*) FROM cloud_state"), 1);
}

// Library ids are handed out once: rows and ids survive the rebuild, and a new library never
// takes the id of a deleted one or of one that a mirrored grant still names.
TEST(Migrate, LibraryIDsAreNeverReused) {
  // The version is found by part of the file name, so no number is repeated here. It stays 0 if no
  // name matches, and the ASSERT below stops the test before rebuild - 1 is used as a target.
  int64_t rebuild = 0;
  for (const auto& m : Files("orvo"))
    if (m.name.find("library_ids_kept") != std::string::npos) rebuild = m.version;
  ASSERT_GT(rebuild, 0);
  // The largest library id inserted below is 5, so the next is 6 unless a grant names a larger
  // one. In the second case [5, 8] gives 8 + 1 = 9. The quoted "9" would lead to 10 and the 12
  // inside an object to 13, so the expected 9 also shows that only whole numbers in a JSON array
  // count and that text which is not JSON does no harm.
  struct Case {
    std::string name;
    std::vector<std::string> grants;  // library_ids of the mirrored grants
    int64_t wantNext;                 // the id of the first library created after the migration
  } cases[] = {
      {"past the largest library", {"*"}, 6},
      {"past the largest id a grant names", {"[5, 8]", "\"*\"", "not json", "[\"9\", 2.5]", "{\"a\": 12}"}, 9},
      {"grants naming only smaller ids", {"[1]", "[]"}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto pool = Pool::Open(dir / "orvo.db");
    ASSERT_TRUE(pool);
    auto conn = (*pool)->Conn(base::Context());
    // Stops just before the rebuild, so the rows go into the old form of the table.
    ASSERT_TRUE(MigrateUp(*conn, Files("orvo"), nullptr, rebuild - 1));
    ASSERT_TRUE(conn->ExecScript(R"(
      INSERT INTO libraries(id, type, title, provider_chain, language, settings, created_at, updated_at)
        VALUES (2, 'movie', 'Films', '["http://m"]', 'fr-FR', '{"visibility":"excludeHome"}', 1, 2),
               (5, 'show', 'Shows', '[]', 'en-US', '{}', 3, 4);
      INSERT INTO library_locations(id, library_id, path) VALUES (3, 2, '/media/films'), (4, 5, '/media/tv');
      INSERT INTO items(id, library_id, metadata_type, guid, title, sort_title, added_at, updated_at)
        VALUES (40, 2, 'movie', 'local://s/h1', 'Amélie', 'amelie', 10, 11);
    )"));
    // The index makes each grant and principal id distinct, g0 with u0, g1 with u1 and so on, so
    // that no two rows of a case share an id.
    for (std::size_t i = 0; i < c.grants.size(); ++i)
      ASSERT_TRUE(
          conn->Insert("INSERT INTO grants(grant_id, principal_id, user_type, display_name, library_ids, version,"
                       " updated_at) VALUES (?, ?, 'shared', 'U', ?, 1, 1)",
                       "g" + std::to_string(i), "u" + std::to_string(i), c.grants[i]));
    ASSERT_TRUE(MigrateUp(*conn, Files("orvo"), nullptr));
    Pool& p = **pool;
    EXPECT_EQ(Count(p,
                    "SELECT COUNT(*) FROM libraries WHERE id = 2 AND type = 'movie' AND title = 'Films' AND "
                    "provider_chain = '[\"http://m\"]' AND language = 'fr-FR' AND "
                    "settings = '{\"visibility\":\"excludeHome\"}' AND created_at = 1 AND updated_at = 2"),
              1);
    EXPECT_EQ(Count(p, "SELECT COUNT(*) FROM libraries WHERE id = 5 AND type = 'show' AND created_at = 3"), 1);
    EXPECT_EQ(Count(p, "SELECT COUNT(*) FROM library_locations"), 2);
    EXPECT_EQ(Count(p, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
    // foreign_keys is a setting of one connection, not of the file. It is therefore read on conn,
    // which ran the migrations; a query through the pool might use another connection.
    int64_t keysOn = -1;
    ASSERT_TRUE(conn->Query("PRAGMA foreign_keys")->One([&](const Row& r) { keysOn = r.Int64(0); }));
    EXPECT_EQ(keysOn, 1) << "the migrating connection enforces foreign keys again";

    // Inserts without an id, so SQLite picks it. A failed insert gives 0, which matches none of
    // the expected ids.
    auto create = [&] {
      auto id =
          conn->Insert("INSERT INTO libraries(type, title, created_at, updated_at) VALUES ('movie', 'New', 9, 9)");
      EXPECT_TRUE(id) << id.error().Message();
      return id ? *id : 0;
    };
    int64_t first = create();
    EXPECT_EQ(first, c.wantNext);
    // Deleting the newest row is the telling case: a plain INTEGER PRIMARY KEY would take the
    // largest remaining id plus one and hand out the same number again. In the first case 6 is
    // deleted and the next must be 7.
    ASSERT_TRUE(conn->ExecScript("DELETE FROM libraries WHERE id = " + std::to_string(first)));
    EXPECT_EQ(create(), first + 1);
    // Cascades still reach the kept libraries' rows.
    ASSERT_TRUE(conn->ExecScript("DELETE FROM libraries WHERE id = 2"));
    EXPECT_EQ(Count(p, "SELECT COUNT(*) FROM items"), 0);
    // The location of library 5 is the one left; the libraries made by create have none.
    EXPECT_EQ(Count(p, "SELECT COUNT(*) FROM library_locations"), 1);
  }
}

// Checks how the migrations after version 10 fill the new time columns from rows that existed
// before them.
TEST(Migrate, WatchSyncBackfill) {
  testing::TempDir dir;
  auto pool = Pool::Open(dir / "orvo.db");
  ASSERT_TRUE(pool);
  auto c = (*pool)->Conn(base::Context());
  // Stopping at 10 lets the rows go in before the backfill runs.
  ASSERT_TRUE(MigrateUp(*c, Files("orvo"), nullptr, 10));
  ASSERT_TRUE(c->ExecScript(R"(
    INSERT INTO libraries(id, type, title, created_at, updated_at) VALUES (1, 'movie', 'F', 1, 1);
    INSERT INTO items(id, library_id, metadata_type, guid, title, sort_title, added_at, updated_at) VALUES (1, 1, 'movie', 'g', 't', 't', 1, 1);
    INSERT INTO user_item_state(principal_id, item_id, watched, rating, last_viewed_at, updated_at) VALUES ('a', 1, 1, NULL, 500, 600);
    INSERT INTO user_item_state(principal_id, item_id, watched, rating, last_viewed_at, updated_at) VALUES ('b', 1, 1, 7, NULL, 700);
    INSERT INTO user_item_state(principal_id, item_id, watched, view_offset_ms, updated_at) VALUES ('c', 1, 0, 30, 800);
  )"));
  ASSERT_TRUE(MigrateUp(*c, Files("orvo"), nullptr));
  std::vector<std::string> rows;
  // COALESCE turns NULL into -1, so an unset time can be told from a stored 0, which row c has in
  // state_at.
  auto st = c->Query(
      "SELECT principal_id, COALESCE(watched_at, -1), state_at, COALESCE(rated_at, -1), sync_pending "
      "FROM user_item_state ORDER BY principal_id");
  ASSERT_TRUE(st->Each([&](const Row& r) {
    rows.push_back(r.Text(0) + " " + std::to_string(r.Int64(1)) + " " + std::to_string(r.Int64(2)) + " " +
                   std::to_string(r.Int64(3)) + " " + std::to_string(r.Int64(4)));
  }));
  // Row a is watched and was last viewed at 500, so that time wins over its updated_at of 600; it
  // has no rating and so no rated_at. Row b has no viewing time, so its updated_at of 700 fills
  // all three columns. Row c is unwatched: no watched_at, and state_at is 0, not 800. None of the
  // rows is marked as pending for sync.
  EXPECT_EQ(rows, (std::vector<std::string>{"a 500 500 -1 0", "b 700 700 700 0", "c -1 0 -1 0"}));
}

TEST(Migrate, FailingMigrationRollsBackAndKeepsVersion) {
  testing::TempDir dir;
  auto files = Files("orvo");
  // Brings the file fully up to date first, so that the broken migration is the only one pending
  // in the second run.
  ASSERT_TRUE(OpenMigrated(dir / "orvo.db", files, nullptr));
  // The next version after the embedded ones.
  char name[32];
  // The name must have the NNNN_name.sql form that ParseMigration accepts, so the number is padded
  // to four digits: 12 + 1 would give 0013_broken.sql.
  std::snprintf(name, sizeof name, "%04lld_broken.sql", static_cast<long long>(catalogueVersion() + 1));
  // The first two statements succeed and the third fails, so there is real work to roll back when
  // the error comes.
  auto bad = ParseMigration(name,
                            "-- +orvo Up\nCREATE TABLE half_done (id INTEGER);\n"
                            "INSERT INTO half_done VALUES (1);\nINSERT INTO no_such_table VALUES (1);\n"
                            "-- +orvo Down\nDROP TABLE half_done;\n");
  ASSERT_TRUE(bad) << bad.error().Message();
  files.push_back(*bad);
  auto r = OpenMigrated(dir / "orvo.db", files, nullptr);
  ASSERT_FALSE(r);
  // The message names the database file, then the migration, then SQLite's own text.
  EXPECT_EQ(r.error().Message(),
            "migrate " + (dir / "orvo.db").string() + ": " + name + ": no such table: no_such_table");
  // Opened without migrating, so the checks see the state the failed run left on disk.
  auto pool = Pool::Open(dir / "orvo.db");
  ASSERT_TRUE(pool);
  EXPECT_EQ(Version(**pool), catalogueVersion());
  EXPECT_EQ(Count(**pool, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'half_done'"), 0);
}

// Two openers of one fresh pair of files, as two processes starting at once: both succeed and
// the schema is the one a single start makes, every time.
TEST(Migrate, PairedFirstStartsReachTheSingleStartSchema) {
  // The dump of one undisturbed start, used as the reference for every round.
  std::string single;
  {
    testing::TempDir dir;
    auto dbs = Open(dir / "orvo.db", dir / "stats.db");
    ASSERT_TRUE(dbs) << dbs.error().Message();
    single = DumpSchema(*dbs->catalogue);
    dbs->catalogue->Close();
    dbs->stats->Close();
  }
  // How the two threads interleave differs from run to run, so one round would prove little. Each
  // round starts in a new folder with no files.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::TempDir dir;
    std::optional<base::Result<Databases>> first, second;
    {
      // jthread joins in its destructor, so both results are set when this block ends. Each thread
      // writes only its own optional, so no lock is needed.
      std::jthread a([&] { first = Open(dir / "orvo.db", dir / "stats.db"); });
      std::jthread b([&] { second = Open(dir / "orvo.db", dir / "stats.db"); });
    }
    for (auto* opened : {&*first, &*second}) {
      ASSERT_TRUE(*opened) << opened->error().Message();
      EXPECT_EQ(Version(*(*opened)->catalogue), catalogueVersion());
    }
    EXPECT_EQ(DumpSchema(*(*first)->catalogue), single);
    for (auto* opened : {&*first, &*second}) {
      (*opened)->catalogue->Close();
      (*opened)->stats->Close();
    }
    // Opened again after both sets of pools are closed, to check the file itself as well as what
    // an opener saw.
    auto pool = Pool::Open(dir / "orvo.db");
    ASSERT_TRUE(pool);
    EXPECT_EQ(DumpSchema(**pool), single);
    // One row for each version: neither opener recorded a migration twice and none was left out.
    EXPECT_EQ(Count(**pool, "SELECT COUNT(*) FROM schema_migrations"), catalogueVersion());
  }
}

// A catalogue written by a newer program: refused with both versions named, and not one byte
// of it changes.
TEST(Migrate, NewerSchemaIsRefusedAndLeftUntouched) {
  testing::TempDir dir;
  {
    auto pool = OpenMigrated(dir / "orvo.db", Files("orvo"), nullptr);
    ASSERT_TRUE(pool);
    // The row alone makes the file look newer, as the highest recorded version is then 999; the
    // tables stay as they are.
    ASSERT_TRUE((*pool)->Exec(base::Context(), "INSERT INTO schema_migrations(version, applied_at) VALUES (999, 1)"));
    // Moves the WAL content into the main file, so the bytes read below hold the whole database,
    // the 999 row included.
    ASSERT_TRUE(CheckpointTruncate(base::Context(), **pool));
    (*pool)->Close();
  }
  auto before = base::ReadFile(dir / "orvo.db");
  ASSERT_TRUE(before);
  auto r = OpenMigrated(dir / "orvo.db", Files("orvo"), nullptr);
  ASSERT_FALSE(r);
  // The error can be recognised by its kind, apart from the exact wording checked next.
  EXPECT_TRUE(r.error().Is(ErrSchemaNewer));
  EXPECT_EQ(r.error().Message(), "migrate " + (dir / "orvo.db").string() +
                                     ": schema version 999 is newer than this program knows (" +
                                     std::to_string(catalogueVersion()) + ")");
  EXPECT_EQ(*base::ReadFile(dir / "orvo.db"), *before);
  std::error_code ec;
  // If the file is missing, file_size sets ec, and that passes too. A WAL with content would mean
  // that something was written which the comparison of the main file cannot show.
  auto wal = std::filesystem::file_size(dir / "orvo.db-wal", ec);
  EXPECT_TRUE(ec || wal == 0) << wal;
}

// Open handles the catalogue before the stats database, so a failure of the second leaves a
// finished first one behind.
TEST(Migrate, StatsFailureAfterCatalogueOpened) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "stats.db");  // a folder where the file should be
  auto dbs = Open(dir / "orvo.db", dir / "stats.db");
  ASSERT_FALSE(dbs);
  // Only the start is compared, that is the step and the path; the cause after it is added to the
  // test output on a failure.
  EXPECT_TRUE(dbs.error().Message().starts_with("open " + (dir / "stats.db").string() + ": ")) << dbs.error().Message();
  // The catalogue was migrated before the failure.
  auto pool = Pool::Open(dir / "orvo.db");
  EXPECT_EQ(Version(**pool), catalogueVersion());
}

TEST(Migrate, DownSectionsUndoEveryFile) {
  testing::TempDir dir;
  // Both folders go through the same cycle of up, down to 0 and up again, each in a database file
  // of its own.
  for (std::string folder : {"orvo", "stats"}) {
    auto pool = Pool::Open(dir / (folder + ".db"));
    ASSERT_TRUE(pool);
    auto c = (*pool)->Conn(base::Context());
    auto files = Files(folder);
    ASSERT_TRUE(MigrateUp(*c, files, nullptr));
    // The rows exist only in the catalogue. They show that the way down copes with kinds of item
    // which version 2 does not keep.
    if (folder == "orvo") {
      ASSERT_TRUE(c->ExecScript(R"(
        INSERT INTO libraries(id, type, title, created_at, updated_at) VALUES (1, 'movie', 'F', 1, 1), (2, 'show', 'S', 1, 1);
        INSERT INTO items(id, library_id, metadata_type, guid, title, sort_title, added_at, updated_at) VALUES (1, 1, 'movie', 'g1', 'Kept Film', 't', 1, 1);
        INSERT INTO items(id, library_id, metadata_type, guid, title, sort_title, added_at, updated_at) VALUES (2, 2, 'show', 'g2', 'Dropped Show', 't', 1, 1);
        INSERT INTO items(id, library_id, metadata_type, parent_id, guid, title, sort_title, added_at, updated_at) VALUES (3, 2, 'season', 2, 'g3', 'Season 1', 't', 1, 1);
      )"));
      // Down to version 2: show data goes, the film stays and stays searchable.
      ASSERT_TRUE(MigrateDown(*c, files, nullptr, 2));
      EXPECT_EQ(*SchemaVersion(*c), 2);
      EXPECT_EQ(Count(**pool, "SELECT COUNT(*) FROM items"), 1);
      // The match has to return rowid 1, the film's item id, so the index still points at the
      // right row after the tables were changed.
      EXPECT_EQ(Count(**pool, "SELECT rowid FROM items_fts WHERE items_fts MATCH 'kept'"), 1);
      EXPECT_EQ(Count(**pool, "SELECT COUNT(*) FROM items_fts WHERE items_fts MATCH 'dropped'"), 0);
    }
    ASSERT_TRUE(MigrateDown(*c, files, nullptr, 0));
    EXPECT_EQ(*SchemaVersion(*c), 0);
    // sqlite_sequence is SQLite's own, kept once any table used AUTOINCREMENT; it cannot be dropped.
    EXPECT_EQ(
        Count(**pool, "SELECT COUNT(*) FROM sqlite_master WHERE name NOT IN ('schema_migrations', 'sqlite_sequence')"),
        0)
        << folder;
    // And up again from nothing.
    ASSERT_TRUE(MigrateUp(*c, files, nullptr));
    // The second run up would stop on any table or index that a Down section had left behind. The
    // list's size equals the last version because the numbers have no gaps.
    EXPECT_EQ(*SchemaVersion(*c), int64_t(files.size()));
  }
}

// The faulty texts must give these exact messages. The valid one after them then exercises every
// marker at once.
TEST(Migrate, ParseErrors) {
  struct Case {
    std::string name, text, error;
  };
  // Each text breaks one rule. Only the unknown marker reports a line, counted from 1; the others
  // concern the name or the text as a whole.
  std::vector<Case> cases = {
      {"x.sql", "-- +orvo Up\nSELECT 1;\n", "migration x.sql: name is not NNNN_name.sql"},
      {"0001_a.sql", "-- +orvo Up\nSELECT 1\n", "0001_a.sql: last statement without ';'"},
      {"0001_a.sql", "-- +orvo Up\n-- +orvo StatementBegin\nSELECT 1;\n",
       "0001_a.sql: StatementBegin without StatementEnd"},
      {"0001_a.sql", "-- +orvo Down\nSELECT 1;\n", "0001_a.sql: no Up section"},
      {"0001_a.sql", "-- +orvo Sideways\n", "0001_a.sql:1: unknown marker \"Sideways\""},
  };
  for (const auto& c : cases) {
    auto m = ParseMigration(c.name, c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().Message(), c.error);
  }
  auto ok = ParseMigration("0042_x.sql",
                           "-- +orvo NO TRANSACTION\n-- note\n-- +orvo Up\nSELECT 1;\n-- +orvo StatementBegin\n"
                           "CREATE TRIGGER t AFTER INSERT ON a BEGIN\n  SELECT 1;\n  SELECT 2;\nEND;\n"
                           "-- +orvo StatementEnd\n-- +orvo Down\nSELECT\n  3;\n");
  ASSERT_TRUE(ok) << ok.error().Message();
  // The leading zeros are dropped and the number is read as decimal.
  EXPECT_EQ(ok->version, 42);
  EXPECT_TRUE(ok->noTransaction);
  // Two statements, SELECT 1 and the whole trigger: between StatementBegin and StatementEnd the
  // semicolons of the body do not split it.
  ASSERT_EQ(ok->up.size(), 2u);
  EXPECT_EQ(ok->up[1], "CREATE TRIGGER t AFTER INSERT ON a BEGIN\n  SELECT 1;\n  SELECT 2;\nEND;\n");
  ASSERT_EQ(ok->down.size(), 1u);
  // A statement may span lines and keeps its line breaks.
  EXPECT_EQ(ok->down[0], "SELECT\n  3;\n");
}

}  // namespace
}  // namespace orvo::db
