/*
 * Checks the saved state of background tasks and the id lookups over items and parts. Status and
 * result are written by separate calls into one row per task name, which TaskStates returns as a
 * map by name. The id lookups report rows that physically exist, whatever their deleted_at says.
 */
#include "store/tasks.h"

#include "store_fixture.h"

namespace orvo::store {
namespace {

using TasksTest = StoreTest;

TEST_F(TasksTest, ResultAndStatus) {
  auto empty = store_->TaskStates(ctx_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(store_->SetTaskStatus(ctx_, "optimize", "running"));
  ASSERT_TRUE(store_->SetTaskResult(ctx_, "backup", 5000, "ok", "2 files", 1200));
  // The status write after a result replaces only the status; run time, detail and duration of the
  // finished run must survive, as checked below.
  ASSERT_TRUE(store_->SetTaskStatus(ctx_, "backup", "running"));
  // An empty detail is stored as NULL, which the raw count at the end confirms.
  ASSERT_TRUE(store_->SetTaskResult(ctx_, "cleanup", 6000, "ok", "", 10));

  auto states = store_->TaskStates(ctx_);
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 3u);
  const TaskState& opt = states->at("optimize");
  EXPECT_EQ(opt.LastStatus, "running");
  // A task that has a status but no result yet reads as 0 and empty text.
  EXPECT_EQ(opt.LastRunAt, 0);
  EXPECT_EQ(opt.LastDetail, "");
  EXPECT_EQ(opt.LastDurationMs, 0);
  const TaskState& backup = states->at("backup");
  EXPECT_EQ(backup.Name, "backup");
  EXPECT_EQ(backup.LastStatus, "running");
  EXPECT_EQ(backup.LastRunAt, 5000);
  EXPECT_EQ(backup.LastDetail, "2 files");
  EXPECT_EQ(backup.LastDurationMs, 1200);
  EXPECT_EQ(count(*dbs_.catalogue, "SELECT COUNT(*) FROM tasks_state WHERE name = 'cleanup' AND last_detail IS NULL"),
            1);
}

TEST_F(TasksTest, IDSetsIncludeSoftDeletedRows) {
  // Item 4 is soft-deleted and keeps its row, whereas item 5 is inserted and then really deleted,
  // so the id sets must contain 4 and not 5.
  exec(R"(
    INSERT INTO libraries(id, type, title, created_at, updated_at) VALUES (1, 'movie', 'F', 1, 1);
    INSERT INTO items(id, library_id, metadata_type, guid, title, sort_title, added_at, updated_at) VALUES (3, 1, 'movie', 'a', 't', 't', 1, 1);
    INSERT INTO items(id, library_id, metadata_type, guid, title, sort_title, added_at, updated_at, deleted_at) VALUES (4, 1, 'movie', 'b', 't', 't', 1, 1, 9);
    INSERT INTO items(id, library_id, metadata_type, guid, title, sort_title, added_at, updated_at) VALUES (5, 1, 'movie', 'c', 't', 't', 1, 1);
    INSERT INTO media(id, item_id) VALUES (1, 3);
    INSERT INTO parts(id, media_id, path, size_bytes, mtime_ns, content_hash) VALUES (7, 1, '/a', 1, 1, 'h'), (8, 1, '/b', 1, 1, 'h');
    DELETE FROM items WHERE id = 5;
  )");
  auto items = store_->AllItemIDs(ctx_);
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, (IDSet{3, 4}));
  auto parts = store_->AllPartIDs(ctx_);
  ASSERT_TRUE(parts);
  EXPECT_EQ(*parts, (IDSet{7, 8}));
  struct Case {
    int64_t id;
    bool exists;
  };
  // One case for each state a row can be in: live, soft-deleted, removed, and never inserted.
  for (Case c : {Case{3, true}, Case{4, true}, Case{5, false}, Case{99, false}}) {
    auto e = store_->ItemRowExists(ctx_, c.id);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, c.exists) << c.id;
  }
}

}  // namespace
}  // namespace orvo::store
