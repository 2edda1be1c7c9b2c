-- Pages sorted by a user's view count or rating read that user's state rows in the order of the
-- value, but the items of one value (every film watched once has the count 1) follow by title,
-- which the state rows lacked: all of them were looked up and sorted for the first page. The same
-- held for a show's kept view count and latest view, sorted over every show of the library.
--
-- Each state row of an item and each kept row of a show now holds the item's sort title, equal
-- to it at every moment through the triggers below, and the indexes give the rows of each value
-- in title order (one index per direction, since the title ascends in both), so a page reads
-- its own rows and stops.
-- +orvo Up
ALTER TABLE user_item_state ADD COLUMN sort_title TEXT NOT NULL DEFAULT '';
UPDATE user_item_state SET sort_title = (SELECT sort_title FROM items WHERE items.id = user_item_state.item_id);
ALTER TABLE user_show_state ADD COLUMN sort_title TEXT NOT NULL DEFAULT '';
UPDATE user_show_state SET sort_title = (SELECT sort_title FROM items WHERE items.id = user_show_state.show_id);

DROP INDEX idx_user_item_state_views;
DROP INDEX idx_user_item_state_rating;
CREATE INDEX idx_user_item_state_views_asc ON user_item_state(principal_id, view_count, sort_title, item_id)
  WHERE view_count <> 0;
CREATE INDEX idx_user_item_state_views_desc ON user_item_state(principal_id, view_count DESC, sort_title, item_id)
  WHERE view_count <> 0;
CREATE INDEX idx_user_item_state_rating_asc ON user_item_state(principal_id, rating, sort_title, item_id)
  WHERE rating IS NOT NULL;
CREATE INDEX idx_user_item_state_rating_desc ON user_item_state(principal_id, rating DESC, sort_title, item_id)
  WHERE rating IS NOT NULL;
CREATE INDEX idx_user_show_state_views_asc ON user_show_state(principal_id, view_count, sort_title, show_id)
  WHERE view_count <> 0;
CREATE INDEX idx_user_show_state_views_desc ON user_show_state(principal_id, view_count DESC, sort_title, show_id)
  WHERE view_count <> 0;
-- Latest views seldom tie: the index orders them, and the few ties are sorted by title.
CREATE INDEX idx_user_show_state_viewed ON user_show_state(principal_id, last_viewed_at)
  WHERE last_viewed_at IS NOT NULL;

-- A show library sorted by its shows' kept episode values sorted every show: the shows that
-- have a value are read from these in order (films, which have none, are left out), the rest by
-- title.
CREATE INDEX idx_items_lib_episodes_duration_asc ON items(library_id, episodes_max_duration_ms, sort_title)
  WHERE deleted_at IS NULL AND parent_id IS NULL AND episodes_max_duration_ms IS NOT NULL;
CREATE INDEX idx_items_lib_episodes_duration_desc ON items(library_id, episodes_max_duration_ms DESC, sort_title)
  WHERE deleted_at IS NULL AND parent_id IS NULL AND episodes_max_duration_ms IS NOT NULL;
CREATE INDEX idx_items_lib_episodes_bitrate_asc ON items(library_id, episodes_max_bitrate, sort_title)
  WHERE deleted_at IS NULL AND parent_id IS NULL AND episodes_max_bitrate IS NOT NULL;
CREATE INDEX idx_items_lib_episodes_bitrate_desc ON items(library_id, episodes_max_bitrate DESC, sort_title)
  WHERE deleted_at IS NULL AND parent_id IS NULL AND episodes_max_bitrate IS NOT NULL;
CREATE INDEX idx_items_lib_episodes_lines_asc ON items(library_id, episodes_max_lines, sort_title)
  WHERE deleted_at IS NULL AND parent_id IS NULL AND episodes_max_lines IS NOT NULL;
CREATE INDEX idx_items_lib_episodes_lines_desc ON items(library_id, episodes_max_lines DESC, sort_title)
  WHERE deleted_at IS NULL AND parent_id IS NULL AND episodes_max_lines IS NOT NULL;
CREATE INDEX idx_items_lib_episodes_added_asc ON items(library_id, episodes_added_at, sort_title)
  WHERE deleted_at IS NULL AND parent_id IS NULL AND episodes_added_at IS NOT NULL;
CREATE INDEX idx_items_lib_episodes_added_desc ON items(library_id, episodes_added_at DESC, sort_title)
  WHERE deleted_at IS NULL AND parent_id IS NULL AND episodes_added_at IS NOT NULL;

-- +orvo StatementBegin
CREATE TRIGGER user_item_state_title_insert AFTER INSERT ON user_item_state BEGIN
  UPDATE user_item_state SET sort_title = (SELECT sort_title FROM items WHERE id = new.item_id)
    WHERE rowid = new.rowid;
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER user_item_state_title_move AFTER UPDATE OF item_id ON user_item_state BEGIN
  UPDATE user_item_state SET sort_title = (SELECT sort_title FROM items WHERE id = new.item_id)
    WHERE rowid = new.rowid;
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER user_show_state_title_insert AFTER INSERT ON user_show_state BEGIN
  UPDATE user_show_state SET sort_title = (SELECT sort_title FROM items WHERE id = new.show_id)
    WHERE principal_id = new.principal_id AND show_id = new.show_id;
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER items_sort_title_state AFTER UPDATE OF sort_title ON items
WHEN new.sort_title IS NOT old.sort_title
BEGIN
  UPDATE user_item_state SET sort_title = new.sort_title WHERE item_id = new.id;
  UPDATE user_show_state SET sort_title = new.sort_title WHERE show_id = new.id;
END;
-- +orvo StatementEnd

-- +orvo Down
DROP TRIGGER items_sort_title_state;
DROP TRIGGER user_show_state_title_insert;
DROP TRIGGER user_item_state_title_move;
DROP TRIGGER user_item_state_title_insert;
DROP INDEX idx_items_lib_episodes_added_desc;
DROP INDEX idx_items_lib_episodes_added_asc;
DROP INDEX idx_items_lib_episodes_lines_desc;
DROP INDEX idx_items_lib_episodes_lines_asc;
DROP INDEX idx_items_lib_episodes_bitrate_desc;
DROP INDEX idx_items_lib_episodes_bitrate_asc;
DROP INDEX idx_items_lib_episodes_duration_desc;
DROP INDEX idx_items_lib_episodes_duration_asc;
DROP INDEX idx_user_show_state_viewed;
DROP INDEX idx_user_show_state_views_desc;
DROP INDEX idx_user_show_state_views_asc;
DROP INDEX idx_user_item_state_rating_desc;
DROP INDEX idx_user_item_state_rating_asc;
DROP INDEX idx_user_item_state_views_desc;
DROP INDEX idx_user_item_state_views_asc;
CREATE INDEX idx_user_item_state_rating ON user_item_state(principal_id, rating) WHERE rating IS NOT NULL;
CREATE INDEX idx_user_item_state_views ON user_item_state(principal_id, view_count) WHERE view_count <> 0;
ALTER TABLE user_show_state DROP COLUMN sort_title;
ALTER TABLE user_item_state DROP COLUMN sort_title;
