-- Library pages sorted by a user's state or by a show's episodes ordered every item of the
-- library by a sub-query per item: a show's longest, highest-rate and largest-picture episode
-- media and its newest episode, and a user's latest view and view count of a show's episodes,
-- each read over every episode of the library for one page.
--
-- Each show (any item with items two levels below) now keeps those episode values in columns of
-- its own, and each user's latest view and view count over a show's episodes are kept in
-- user_show_state, both equal at every moment to the sub-queries they replace: the triggers
-- below compute them again for the shows whose episodes a write touches (the episode's media
-- maxima, time added, deletion, type or place; a season moved; a user's state row of an
-- episode). Film pages sorted by a user's rating or view count start from that user's own state
-- rows through the indexes below.
-- +orvo Up
CREATE INDEX idx_user_item_state_rating ON user_item_state(principal_id, rating) WHERE rating IS NOT NULL;
CREATE INDEX idx_user_item_state_views ON user_item_state(principal_id, view_count) WHERE view_count <> 0;
CREATE INDEX idx_user_item_state_item ON user_item_state(item_id);

ALTER TABLE items ADD COLUMN episodes_max_duration_ms INTEGER;
ALTER TABLE items ADD COLUMN episodes_max_bitrate INTEGER;
ALTER TABLE items ADD COLUMN episodes_max_lines INTEGER;
ALTER TABLE items ADD COLUMN episodes_added_at INTEGER;

-- The episode values of each show: the media maxima over its live episodes, the newest time
-- added over its live grandchildren (of any type, as the sort reads them).
CREATE VIEW show_episode_values AS
  SELECT sh.id AS show_id,
    (SELECT MAX(e.max_duration_ms) FROM items se JOIN items e ON e.parent_id = se.id
      WHERE se.parent_id = sh.id AND e.deleted_at IS NULL AND e.metadata_type = 'episode') AS duration_ms,
    (SELECT MAX(e.max_bitrate) FROM items se JOIN items e ON e.parent_id = se.id
      WHERE se.parent_id = sh.id AND e.deleted_at IS NULL AND e.metadata_type = 'episode') AS bitrate,
    (SELECT MAX(e.max_lines) FROM items se JOIN items e ON e.parent_id = se.id
      WHERE se.parent_id = sh.id AND e.deleted_at IS NULL AND e.metadata_type = 'episode') AS lines,
    (SELECT MAX(e.added_at) FROM items se JOIN items e ON e.parent_id = se.id
      WHERE se.parent_id = sh.id AND e.deleted_at IS NULL) AS added_at
  FROM items sh;

-- Each user's latest view and view count over each show's live episodes; a row only where the
-- user has a state row of such an episode (the sort reads no row as no view and no count).
CREATE TABLE user_show_state (
  principal_id TEXT NOT NULL,
  show_id INTEGER NOT NULL,
  last_viewed_at INTEGER,
  view_count INTEGER NOT NULL,
  PRIMARY KEY (principal_id, show_id)
) WITHOUT ROWID;
CREATE INDEX idx_user_show_state_show ON user_show_state(show_id);

-- The state rows user_show_state sums up: each user's rows of the live episodes of each item
-- (the show) that is still there.
CREATE VIEW user_show_rows AS
  SELECT u.principal_id, se.parent_id AS show_id, u.last_viewed_at, u.view_count
  FROM items se JOIN items e ON e.parent_id = se.id JOIN user_item_state u ON u.item_id = e.id
  WHERE e.deleted_at IS NULL AND e.metadata_type = 'episode'
    AND EXISTS (SELECT 1 FROM items sh WHERE sh.id = se.parent_id);

-- The shows whose kept values to compute again, written by the triggers below: a show with its
-- users (principal_id NULL: every user). Nothing is stored; the INSTEAD OF trigger does the work.
CREATE VIEW show_changes AS SELECT NULL AS show_id, NULL AS principal_id WHERE 0;

-- +orvo StatementBegin
CREATE TRIGGER show_changes_apply INSTEAD OF INSERT ON show_changes WHEN new.show_id IS NOT NULL BEGIN
  UPDATE items SET (episodes_max_duration_ms, episodes_max_bitrate, episodes_max_lines, episodes_added_at) =
    (SELECT duration_ms, bitrate, lines, added_at FROM show_episode_values WHERE show_id = items.id)
    WHERE id = new.show_id;
  DELETE FROM user_show_state WHERE show_id = new.show_id
    AND (new.principal_id IS NULL OR principal_id = new.principal_id);
  INSERT INTO user_show_state(principal_id, show_id, last_viewed_at, view_count)
    SELECT principal_id, show_id, MAX(last_viewed_at), SUM(view_count) FROM user_show_rows
    WHERE show_id = new.show_id AND (new.principal_id IS NULL OR principal_id = new.principal_id)
    GROUP BY principal_id, show_id;
END;
-- +orvo StatementEnd

-- The show an item feeds: its grandparent.
CREATE VIEW item_shows AS SELECT e.id AS item_id, se.parent_id AS show_id FROM items e JOIN items se ON se.id = e.parent_id;

UPDATE items SET (episodes_max_duration_ms, episodes_max_bitrate, episodes_max_lines, episodes_added_at) =
  (SELECT duration_ms, bitrate, lines, added_at FROM show_episode_values WHERE show_id = items.id)
  WHERE id IN (SELECT show_id FROM item_shows);
INSERT INTO user_show_state(principal_id, show_id, last_viewed_at, view_count)
  SELECT principal_id, show_id, MAX(last_viewed_at), SUM(view_count) FROM user_show_rows GROUP BY principal_id, show_id;

-- An item added feeds its show.
-- +orvo StatementBegin
CREATE TRIGGER show_changes_item_insert AFTER INSERT ON items BEGIN
  INSERT INTO show_changes(show_id) SELECT show_id FROM item_shows WHERE item_id = new.id;
END;
-- +orvo StatementEnd

-- An item changed feeds its show, before and after; moved, its children feed other shows too.
-- +orvo StatementBegin
CREATE TRIGGER show_changes_item_update AFTER UPDATE OF parent_id, deleted_at, metadata_type, added_at,
  max_duration_ms, max_bitrate, max_lines ON items
WHEN new.parent_id IS NOT old.parent_id OR new.deleted_at IS NOT old.deleted_at
  OR new.metadata_type IS NOT old.metadata_type OR new.added_at IS NOT old.added_at
  OR new.max_duration_ms IS NOT old.max_duration_ms OR new.max_bitrate IS NOT old.max_bitrate
  OR new.max_lines IS NOT old.max_lines
BEGIN
  INSERT INTO show_changes(show_id) SELECT DISTINCT parent_id FROM items WHERE id IN (old.parent_id, new.parent_id)
    UNION SELECT id FROM items WHERE id IN (old.parent_id, new.parent_id) AND new.parent_id IS NOT old.parent_id;
END;
-- +orvo StatementEnd

-- A deleted item's state rows go with it (before or after this runs): the shows it fed are
-- computed again from what remains, and a deleted show's rows go.
-- +orvo StatementBegin
CREATE TRIGGER show_changes_item_delete AFTER DELETE ON items BEGIN
  DELETE FROM user_show_state WHERE show_id = old.id;
  INSERT INTO show_changes(show_id)
    SELECT old.parent_id UNION SELECT parent_id FROM items WHERE id = old.parent_id;
END;
-- +orvo StatementEnd

-- A user's state row changed: that user's row of the item's show.
-- +orvo StatementBegin
CREATE TRIGGER show_changes_state_insert AFTER INSERT ON user_item_state BEGIN
  INSERT INTO show_changes(show_id, principal_id) SELECT show_id, new.principal_id FROM item_shows
    WHERE item_id = new.item_id;
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER show_changes_state_update AFTER UPDATE OF principal_id, item_id, last_viewed_at, view_count
  ON user_item_state
WHEN new.principal_id IS NOT old.principal_id OR new.item_id IS NOT old.item_id
  OR new.last_viewed_at IS NOT old.last_viewed_at OR new.view_count IS NOT old.view_count
BEGIN
  INSERT INTO show_changes(show_id, principal_id)
    SELECT show_id, old.principal_id FROM item_shows WHERE item_id = old.item_id
    UNION SELECT show_id, new.principal_id FROM item_shows WHERE item_id = new.item_id;
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER show_changes_state_delete AFTER DELETE ON user_item_state BEGIN
  INSERT INTO show_changes(show_id, principal_id) SELECT show_id, old.principal_id FROM item_shows
    WHERE item_id = old.item_id;
END;
-- +orvo StatementEnd

-- +orvo Down
DROP TRIGGER show_changes_state_delete;
DROP TRIGGER show_changes_state_update;
DROP TRIGGER show_changes_state_insert;
DROP TRIGGER show_changes_item_delete;
DROP TRIGGER show_changes_item_update;
DROP TRIGGER show_changes_item_insert;
DROP VIEW item_shows;
DROP TRIGGER show_changes_apply;
DROP VIEW show_changes;
DROP VIEW user_show_rows;
DROP TABLE user_show_state;
DROP VIEW show_episode_values;
ALTER TABLE items DROP COLUMN episodes_added_at;
ALTER TABLE items DROP COLUMN episodes_max_lines;
ALTER TABLE items DROP COLUMN episodes_max_bitrate;
ALTER TABLE items DROP COLUMN episodes_max_duration_ms;
DROP INDEX idx_user_item_state_item;
DROP INDEX idx_user_item_state_views;
DROP INDEX idx_user_item_state_rating;
