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

-- Catalogue reads: live top-level items by sort title (letter index, title pages) and by time
-- added (pages, recently added) without a look at the row; live children by number (children
-- pages, child counts, the next episode) and by time added (a season's newest episode); a
-- user's views by time (continue watching); a part's streams by type and language (language
-- facets and filters).
CREATE INDEX idx_items_lib_top_sort ON items(library_id, sort_title) WHERE deleted_at IS NULL AND parent_id IS NULL;
CREATE INDEX idx_items_lib_top_added ON items(library_id, added_at) WHERE deleted_at IS NULL AND parent_id IS NULL;
CREATE INDEX idx_items_parent_live ON items(parent_id, idx) WHERE deleted_at IS NULL;
CREATE INDEX idx_items_parent_added ON items(parent_id, added_at) WHERE deleted_at IS NULL;
CREATE INDEX idx_user_item_state_viewed ON user_item_state(principal_id, last_viewed_at) WHERE last_viewed_at IS NOT NULL;
CREATE INDEX idx_streams_part_type ON streams(part_id, type, language);

-- +orvo Down
DROP INDEX idx_streams_part_type;
DROP INDEX idx_user_item_state_viewed;
DROP INDEX idx_items_parent_added;
DROP INDEX idx_items_parent_live;
DROP INDEX idx_items_lib_top_added;
DROP INDEX idx_items_lib_top_sort;
DROP INDEX idx_items_lib_release;
DROP TABLE item_ratings;
ALTER TABLE items DROP COLUMN rating;
ALTER TABLE items DROP COLUMN runtime_ms;
ALTER TABLE items DROP COLUMN release_date;
ALTER TABLE items DROP COLUMN studio;
