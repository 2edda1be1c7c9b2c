-- A deep library page is a slice of its order's leading ids, kept across writes: a write that
-- moves items in an order must name them, so that the kept ids move with them instead of being
-- read again from the order's start. The browse log names the catalogue's changes that a browser
-- filters on; this log names the rest of what orders read: the columns of items that only sort
-- (provider rating, release date, media maxima, a show's episode values) with a NULL principal,
-- and users' state rows (watched, in progress, view count, latest view, rating) with their
-- principal, each under the top-level item it moves (a film, or an episode's show). A player
-- reports often, so only state that an order or a filter reads is logged. The log keeps about
-- the last 4,096 entries: a follower older than that reads afresh.
-- +orvo Up
CREATE TABLE order_changes (
  seq INTEGER PRIMARY KEY,
  item_id INTEGER NOT NULL,
  principal_id TEXT
);
INSERT INTO order_changes(item_id) VALUES (0);

-- +orvo StatementBegin
CREATE TRIGGER order_changes_trim AFTER INSERT ON order_changes WHEN new.seq % 256 = 0 BEGIN
  DELETE FROM order_changes WHERE seq <= new.seq - 4096;
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER order_items_update AFTER UPDATE OF rating, release_date, max_duration_ms, max_bitrate, max_lines,
  episodes_max_duration_ms, episodes_max_bitrate, episodes_max_lines, episodes_added_at ON items
WHEN new.rating IS NOT old.rating OR new.release_date IS NOT old.release_date
  OR new.max_duration_ms IS NOT old.max_duration_ms OR new.max_bitrate IS NOT old.max_bitrate
  OR new.max_lines IS NOT old.max_lines OR new.episodes_max_duration_ms IS NOT old.episodes_max_duration_ms
  OR new.episodes_max_bitrate IS NOT old.episodes_max_bitrate OR new.episodes_max_lines IS NOT old.episodes_max_lines
  OR new.episodes_added_at IS NOT old.episodes_added_at
BEGIN
  INSERT INTO order_changes(item_id) SELECT top FROM item_tops WHERE id = new.id;
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER order_state_insert AFTER INSERT ON user_item_state BEGIN
  INSERT INTO order_changes(item_id, principal_id) SELECT top, new.principal_id FROM item_tops WHERE id = new.item_id;
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER order_state_delete AFTER DELETE ON user_item_state BEGIN
  INSERT INTO order_changes(item_id, principal_id) SELECT top, old.principal_id FROM item_tops WHERE id = old.item_id;
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER order_state_update AFTER UPDATE OF principal_id, item_id, watched, view_offset_ms, view_count,
  last_viewed_at, rating ON user_item_state
WHEN new.principal_id IS NOT old.principal_id OR new.item_id IS NOT old.item_id OR new.watched IS NOT old.watched
  OR (new.view_offset_ms > 0) IS NOT (old.view_offset_ms > 0) OR new.view_count IS NOT old.view_count
  OR new.last_viewed_at IS NOT old.last_viewed_at OR new.rating IS NOT old.rating
BEGIN
  INSERT INTO order_changes(item_id, principal_id)
    SELECT top, old.principal_id FROM item_tops WHERE id = old.item_id
    UNION SELECT top, new.principal_id FROM item_tops WHERE id = new.item_id;
END;
-- +orvo StatementEnd

-- +orvo Down
DROP TRIGGER order_state_update;
DROP TRIGGER order_state_delete;
DROP TRIGGER order_state_insert;
DROP TRIGGER order_items_update;
DROP TRIGGER order_changes_trim;
DROP TABLE order_changes;
