-- Provenance of artwork and NFO files found beside the media.
-- +orvo Up
CREATE TABLE item_local_assets (
  item_id INTEGER NOT NULL REFERENCES items(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('poster', 'backdrop', 'thumb', 'nfo')),
  source_path TEXT NOT NULL,
  source_size INTEGER NOT NULL,
  source_mtime_ns INTEGER NOT NULL,
  fields TEXT,
  PRIMARY KEY (item_id, kind)
);

-- +orvo Down
DROP TABLE item_local_assets;
