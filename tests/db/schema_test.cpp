// Constraints, cascades and the full-text index of the current catalogue schema.
#include <gtest/gtest.h>

#include <regex>

#include "db/open.h"
#include "temp_dir.h"

namespace orvo::db {
namespace {

// Gives each test its own freshly migrated catalogue with a small linked set of rows: library 1,
// show 10, season 11, episode 12, media 20, part 30, and dependent rows hanging from those. The
// tests refer to these ids directly, so changing one here means changing the tests too.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dbs = Open(dir_ / "orvo.db", dir_ / "stats.db");
    ASSERT_TRUE(dbs) << dbs.error().Message();
    // The shared pointer keeps the catalogue open after the local dbs goes away at the end of
    // SetUp.
    pool_ = dbs->catalogue;
    // Parents come before their children, since foreign keys are enforced for each statement as it
    // runs.
    ASSERT_TRUE(pool_->Conn(ctx_)->ExecScript(R"(
      INSERT INTO libraries(id, type, title, created_at, updated_at) VALUES (1, 'show', 'Shows', 1, 1);
      INSERT INTO library_locations(library_id, path) VALUES (1, '/tv');
      INSERT INTO items(id, library_id, metadata_type, guid, title, sort_title, added_at, updated_at, local_key)
        VALUES (10, 1, 'show', 'local://s/1/show', 'The Wire', 'Wire', 1, 1, 'the wire');
      INSERT INTO items(id, library_id, metadata_type, parent_id, guid, title, sort_title, added_at, updated_at, idx, local_key)
        VALUES (11, 1, 'season', 10, 'local://s/1/season', 'Season 1', 'Season 1', 1, 1, 1, 'the wire/1');
      INSERT INTO items(id, library_id, metadata_type, parent_id, guid, title, sort_title, added_at, updated_at, idx)
        VALUES (12, 1, 'episode', 11, 'local://s/h12', 'The Target', 'Target', 1, 1, 1);
      INSERT INTO media(id, item_id) VALUES (20, 12);
      INSERT INTO parts(id, media_id, path, size_bytes, mtime_ns, content_hash) VALUES (30, 20, '/tv/w/e1.mkv', 1, 1, 'h12');
      INSERT INTO streams(part_id, stream_index, type) VALUES (30, 0, 'video');
      INSERT INTO chapters(part_id, idx, start_ms, end_ms) VALUES (30, 0, 0, 1000);
      INSERT INTO markers(part_id, type, start_ms, end_ms, source, version, created_at) VALUES (30, 'intro', 0, 10, 'manual', 1, 1);
      INSERT INTO previews VALUES (30, 10000, 320, 180, 10, 10, 5, 1);
      INSERT INTO part_analysis(part_id, kind, version, status, done_at) VALUES (30, 'intro', 1, 'ok', 1);
      INSERT INTO item_metadata_state(item_id, provider_base, provider_guid, matched_at, refreshed_at) VALUES (10, 'b', 'orvo://show/tmdb-1', 1, 0);
      INSERT INTO item_local_assets(item_id, kind, source_path, source_size, source_mtime_ns) VALUES (10, 'poster', '/tv/w/poster.jpg', 1, 1);
      INSERT INTO item_ratings(item_id, provider, value) VALUES (10, 'tmdb', 8.1);
      INSERT INTO item_external_ids(item_id, provider, external_id) VALUES (12, 'tvdb', '5');
      INSERT INTO tags(id, type, name) VALUES (1, 'genre', 'Drama');
      INSERT INTO taggings(tag_id, item_id) VALUES (1, 10);
      INSERT INTO user_item_state(principal_id, item_id, updated_at) VALUES ('u', 12, 1);
      INSERT INTO user_item_views(principal_id, item_id, viewed_at) VALUES ('u', 12, 1);
    )"));
  }
  // Returns the first column of a one-row result, or -1 if the query fails. It serves for rowids
  // as well as counts.
  int64_t count(const std::string& sql) {
    int64_t n = -1;
    auto st = pool_->Query(ctx_, sql);
    EXPECT_TRUE(st) << st.error().Message();
    if (st) {
      EXPECT_TRUE(st->One([&](const Row& r) { n = r.Int64(0); }));
    }
    return n;
  }
  // Members are destroyed in reverse order, so pool_ is released before the folder that holds its
  // files. Keep dir_ above pool_.
  testing::TempDir dir_;
  base::Context ctx_;
  std::shared_ptr<Pool> pool_;
};

TEST_F(SchemaTest, ConstraintsRefuseBadRows) {
  // Each statement is meant to break one rule and be valid otherwise. Some clash with the rows of
  // SetUp: the path '/tv', the guid of episode 12, the local key of show 10 and its tmdb rating.
  // Others use a value outside the allowed set, such as the type 'music', or name library 99,
  // which does not exist.
  const char* refused[] = {
      "INSERT INTO library_locations(library_id, path) VALUES (1, '/tv')",
      "INSERT INTO libraries(type, title, created_at, updated_at) VALUES ('music', 'M', 1, 1)",
      "INSERT INTO items(library_id, metadata_type, guid, title, sort_title, added_at, updated_at) "
      "VALUES (1, 'movie', 'local://s/h12', 'x', 'x', 1, 1)",
      "INSERT INTO items(library_id, metadata_type, guid, title, sort_title, added_at, updated_at, local_key) "
      "VALUES (1, 'show', 'g-new', 'x', 'x', 1, 1, 'the wire')",
      "INSERT INTO items(library_id, metadata_type, guid, title, sort_title, added_at, updated_at) "
      "VALUES (1, 'album', 'g-album', 'x', 'x', 1, 1)",
      "INSERT INTO items(library_id, metadata_type, guid, title, sort_title, added_at, updated_at) "
      "VALUES (99, 'movie', 'g-nolib', 'x', 'x', 1, 1)",
      "INSERT INTO streams(part_id, stream_index, type) VALUES (30, 5, 'data')",
      "INSERT INTO markers(part_id, type, start_ms, end_ms, source, version, created_at) VALUES (30, 'recap', 0, 1, "
      "'manual', 1, 1)",
      "INSERT INTO markers(part_id, type, start_ms, end_ms, source, version, created_at) VALUES (30, 'intro', 0, 1, "
      "'guess', 1, 1)",
      "INSERT INTO part_analysis(part_id, kind, version, status, done_at) VALUES (30, 'thumbs', 1, 'ok', 1)",
      "INSERT INTO part_analysis(part_id, kind, version, status, done_at) VALUES (30, 'credits', 1, 'maybe', 1)",
      "INSERT INTO item_local_assets(item_id, kind, source_path, source_size, source_mtime_ns) VALUES (10, 'logo', "
      "'p', 1, 1)",
      "INSERT INTO item_ratings(item_id, provider, value) VALUES (10, 'tmdb', 7)",
      "INSERT INTO grants(grant_id, principal_id, user_type, display_name, version, updated_at) VALUES ('g', 'p', "
      "'guest', 'n', 1, 1)",
  };
  for (const char* sql : refused) {
    auto r = pool_->Exec(ctx_, sql);
    ASSERT_FALSE(r) << sql;
    // A misspelt column would make the statement fail as well, so the error must be a constraint
    // error for the case to count.
    EXPECT_TRUE(IsConstraint(r.error())) << sql << ": " << r.error().Message();
  }
  // These are the near neighbours of refused rows: 'guest' is refused in grants but fine in
  // accounts, and item 10 may have a second rating if it is from another provider. The two movies
  // both leave local_key NULL, and a unique index treats NULLs as distinct.
  const char* accepted[] = {
      // Any number of rows without a local key; accounts take any user type.
      "INSERT INTO items(library_id, metadata_type, guid, title, sort_title, added_at, updated_at) "
      "VALUES (1, 'movie', 'g-a', 'x', 'x', 1, 1)",
      "INSERT INTO items(library_id, metadata_type, guid, title, sort_title, added_at, updated_at) "
      "VALUES (1, 'movie', 'g-b', 'x', 'x', 1, 1)",
      "INSERT INTO accounts(principal_id, display_name, user_type, updated_at) VALUES ('p', 'n', 'guest', 1)",
      "INSERT INTO item_ratings(item_id, provider, value) VALUES (10, 'imdb', 7)",
  };
  for (const char* sql : accepted) EXPECT_TRUE(pool_->Exec(ctx_, sql)) << sql;
}

// The single DELETE has to travel from show 10 through parent_id to season 11 and episode 12, and
// from there through media 20 to part 30 and the rows that hang from it.
TEST_F(SchemaTest, DeletingAShowRemovesEverythingBelowIt) {
  ASSERT_TRUE(pool_->Exec(ctx_, "DELETE FROM items WHERE id = 10"));
  for (const char* table :
       {"items", "media", "parts", "streams", "chapters", "markers", "previews", "part_analysis", "item_metadata_state",
        "item_local_assets", "item_ratings", "item_external_ids", "taggings", "user_item_state"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // No foreign key: the deleting code clears views itself.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_item_views"), 1);
  // Only the link in taggings goes with the item; the tag itself belongs to no item and stays.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), 1);
}

TEST_F(SchemaTest, TitleIndexFollowsTitleChangesOnly) {
  EXPECT_EQ(count("SELECT COUNT(*) FROM items_fts WHERE items_fts MATCH 'target'"), 1);
  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE items SET title = 'Le Détail' WHERE id = 12"));
  // The old word must be gone, not just the new one added; otherwise a search would still find the
  // episode under its former title.
  EXPECT_EQ(count("SELECT COUNT(*) FROM items_fts WHERE items_fts MATCH 'target'"), 0);
  EXPECT_EQ(count("SELECT rowid FROM items_fts WHERE items_fts MATCH 'detail'"), 12);
  // Writes columns other than the title. Setting deleted_at leaves the row in the index, so the
  // match below still finds item 12.
  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE items SET summary = 'x', deleted_at = 5 WHERE id = 12"));
  EXPECT_EQ(count("SELECT rowid FROM items_fts WHERE items_fts MATCH 'detail'"), 12);
  // The show's own entry is untouched by the changes to its episode.
  EXPECT_EQ(count("SELECT COUNT(*) FROM items_fts WHERE items_fts MATCH 'wire'"), 1);
  // The index stays consistent with its content table.
  EXPECT_TRUE(pool_->Exec(ctx_, "INSERT INTO items_fts(items_fts, rank) VALUES ('integrity-check', 1)"));
}

// A trigger runs on every write of its table, so a statement of it that reads a whole table makes
// each write cost as much as the catalogue is large (a first scan of a big library slows to a crawl).
TEST_F(SchemaTest, TriggersReadOnlyTheRowsOfTheirWrite) {
  std::vector<std::pair<std::string, std::string>> triggers;
  auto st = pool_->Query(ctx_, "SELECT name, sql FROM sqlite_master WHERE type = 'trigger'");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Each([&](const Row& r) { triggers.emplace_back(r.Text(0), r.Text(1)); }));
  // With no triggers the loop below would check nothing and still pass.
  ASSERT_FALSE(triggers.empty());
  // The written row's values become parameters, which is how the trigger's plan treats them.
  const std::regex rowValue(R"(\b(new|old)\.\w+)", std::regex::icase);
  for (const auto& [name, sql] : triggers) {
    // Cuts the body out between the first BEGIN and the last END, so an END that closes a CASE
    // inside it is kept. The 5 is the length of "BEGIN". The search is case-sensitive, so triggers
    // must write both words in capitals.
    std::string body = sql.substr(sql.find("BEGIN") + 5);
    body = body.substr(0, body.rfind("END"));
    std::size_t from = 0;
    // Takes the body apart at each semicolon; what follows the last one is only white space before
    // END. This relies on no semicolon standing inside a string literal.
    for (std::size_t end; (end = body.find(';', from)) != std::string::npos; from = end + 1) {
      // For example, "DELETE FROM t WHERE id = old.id" becomes "DELETE FROM t WHERE id = ?".
      // Outside a trigger, new and old are unknown names and the statement would not compile.
      std::string statement = std::regex_replace(body.substr(from, end - from), rowValue, "?");
      // EXPLAIN QUERY PLAN only reports the plan and does not run the statement, so the rows stay
      // unchanged and the parameters need no values.
      auto plan = pool_->Query(ctx_, "EXPLAIN QUERY PLAN " + statement);
      ASSERT_TRUE(plan) << name << ": " << plan.error().Message();
      ASSERT_TRUE(plan->Each([&](const Row& r) {
        // Column 3 is the readable text of a plan step, after its id, its parent and an unused
        // column.
        std::string step = r.Text(3);
        // A step such as "SCAN items" walks a whole table or index and fails the test, while
        // "SEARCH items USING ..." goes straight to matching rows. "SCAN CONSTANT ROW" reads no
        // table, so it is allowed.
        EXPECT_FALSE(step.starts_with("SCAN ") && step != "SCAN CONSTANT ROW") << name << ": " << step;
      }));
    }
  }
}

}  // namespace
}  // namespace orvo::db
