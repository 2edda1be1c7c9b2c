-- The persisted activity feed of the dashboard.
-- +orvo Up
CREATE TABLE activity_log (
  id INTEGER PRIMARY KEY,
  at INTEGER NOT NULL,
  kind TEXT NOT NULL,
  level TEXT NOT NULL DEFAULT 'info',
  title TEXT NOT NULL,
  detail TEXT,
  library_id INTEGER,
  item_id INTEGER
);
CREATE INDEX idx_activity_log_at ON activity_log(at DESC);

-- +orvo Down
DROP INDEX idx_activity_log_at;
DROP TABLE activity_log;
