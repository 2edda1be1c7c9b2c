-- Scan run records and the image-cache index.
-- +orvo Up
CREATE TABLE scan_runs (
  id INTEGER PRIMARY KEY,
  library_id INTEGER NOT NULL,
  started_at INTEGER NOT NULL,
  finished_at INTEGER,
  files_seen INTEGER NOT NULL DEFAULT 0,
  files_probed INTEGER NOT NULL DEFAULT 0,
  items_added INTEGER NOT NULL DEFAULT 0,
  items_updated INTEGER NOT NULL DEFAULT 0,
  items_removed INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'running',
  error TEXT
);
CREATE INDEX idx_scan_runs_library ON scan_runs(library_id, started_at DESC);

CREATE TABLE image_cache (
  cache_key TEXT PRIMARY KEY,
  path TEXT NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  format TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  last_used_at INTEGER NOT NULL
);

-- +orvo Down
DROP TABLE image_cache;
DROP INDEX idx_scan_runs_library;
DROP TABLE scan_runs;
