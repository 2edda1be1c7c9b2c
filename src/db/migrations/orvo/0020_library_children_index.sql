-- Children by library: the recently added hub finds a library's items with children from its
-- own children instead of every child in the catalogue.
-- +orvo Up
CREATE INDEX idx_items_lib_parent ON items(library_id, parent_id) WHERE parent_id IS NOT NULL;

-- +orvo Down
DROP INDEX idx_items_lib_parent;
