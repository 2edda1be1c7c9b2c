-- Indexes for browsing: parts by media, taggings by item, top-level items by year.
-- +orvo Up
CREATE INDEX idx_parts_media ON parts(media_id);
CREATE INDEX idx_taggings_item ON taggings(item_id);
CREATE INDEX idx_items_lib_year ON items(library_id, year) WHERE deleted_at IS NULL AND parent_id IS NULL;

-- +orvo Down
DROP INDEX idx_items_lib_year;
DROP INDEX idx_taggings_item;
DROP INDEX idx_parts_media;
