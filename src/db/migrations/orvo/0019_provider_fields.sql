-- More provider fields of items (studio, release date, runtime, score) and every provider's
-- score of an item.
-- +orvo Up
ALTER TABLE items ADD COLUMN studio TEXT NOT NULL DEFAULT '';
ALTER TABLE items ADD COLUMN release_date TEXT;
ALTER TABLE items ADD COLUMN runtime_ms INTEGER;
ALTER TABLE items ADD COLUMN rating REAL;

CREATE TABLE item_ratings (
  item_id INTEGER NOT NULL REFERENCES items(id) ON DELETE CASCADE,
  provider TEXT NOT NULL,
  value REAL NOT NULL,
  votes INTEGER,
  PRIMARY KEY (item_id, provider)
);

CREATE INDEX idx_items_lib_release ON items(library_id, release_date) WHERE deleted_at IS NULL AND parent_id IS NULL;

-- +orvo Down
DROP INDEX idx_items_lib_release;
DROP TABLE item_ratings;
ALTER TABLE items DROP COLUMN rating;
ALTER TABLE items DROP COLUMN runtime_ms;
ALTER TABLE items DROP COLUMN release_date;
ALTER TABLE items DROP COLUMN studio;
