-- The time an item was added orders the recently-added hub, whose ranking is kept until the
-- browse log moves: a changed time added is logged like the other columns a browser shows.
-- +orvo Up
DROP TRIGGER browse_items_update;

-- +orvo StatementBegin
CREATE TRIGGER browse_items_update AFTER UPDATE OF library_id, metadata_type, parent_id, title, sort_title, year,
  deleted_at, content_rating, studio, added_at ON items
WHEN new.library_id IS NOT old.library_id OR new.metadata_type IS NOT old.metadata_type
  OR new.parent_id IS NOT old.parent_id OR new.title IS NOT old.title OR new.sort_title IS NOT old.sort_title
  OR new.year IS NOT old.year OR new.deleted_at IS NOT old.deleted_at OR new.content_rating IS NOT old.content_rating
  OR new.studio IS NOT old.studio OR new.added_at IS NOT old.added_at
BEGIN
  INSERT INTO browse_changes(item_id)
    VALUES (coalesce((SELECT coalesce(p.parent_id, p.id) FROM items p WHERE p.id = old.parent_id), old.id));
  INSERT INTO browse_changes(item_id) SELECT top FROM item_tops WHERE id = new.id;
END;
-- +orvo StatementEnd

-- +orvo Down
DROP TRIGGER browse_items_update;

-- +orvo StatementBegin
CREATE TRIGGER browse_items_update AFTER UPDATE OF library_id, metadata_type, parent_id, title, sort_title, year,
  deleted_at, content_rating, studio ON items
WHEN new.library_id IS NOT old.library_id OR new.metadata_type IS NOT old.metadata_type
  OR new.parent_id IS NOT old.parent_id OR new.title IS NOT old.title OR new.sort_title IS NOT old.sort_title
  OR new.year IS NOT old.year OR new.deleted_at IS NOT old.deleted_at OR new.content_rating IS NOT old.content_rating
  OR new.studio IS NOT old.studio
BEGIN
  INSERT INTO browse_changes(item_id)
    VALUES (coalesce((SELECT coalesce(p.parent_id, p.id) FROM items p WHERE p.id = old.parent_id), old.id));
  INSERT INTO browse_changes(item_id) SELECT top FROM item_tops WHERE id = new.id;
END;
-- +orvo StatementEnd
