-- Every write that can change an answer of title search is logged with the item it touched and
-- that item's title before (NULL: a new item), so a ranking kept from before re-reads those few
-- items instead of ranking every match afresh. Each entry carries a random mark: a ranking knows
-- the log it followed by the mark of the last entry it saw, which replaces the search generation.
-- The log keeps the last 1,024 entries: a ranking older than that is ranked afresh anyway.
-- +orvo Up
CREATE TABLE search_changes (
  seq INTEGER PRIMARY KEY,
  item_id INTEGER NOT NULL,
  old_title TEXT,
  mark INTEGER NOT NULL
);

DROP TRIGGER items_search_insert;
DROP TRIGGER items_search_delete;
DROP TRIGGER items_search_update;
DROP TABLE search_state;

-- +orvo StatementBegin
CREATE TRIGGER items_search_insert AFTER INSERT ON items BEGIN
  INSERT INTO items_fts(rowid, title) VALUES (new.id, new.title);
  INSERT INTO top_titles_fts(rowid, title)
    SELECT key, new.title FROM top_title_keys WHERE id = new.id AND new.parent_id IS NULL AND new.deleted_at IS NULL;
  INSERT INTO search_changes(item_id, old_title, mark) VALUES (new.id, NULL, random());
  DELETE FROM search_changes WHERE seq <= (SELECT max(seq) FROM search_changes) - 1024;
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER items_search_delete AFTER DELETE ON items BEGIN
  INSERT INTO top_titles_fts(top_titles_fts, rowid, title)
    SELECT 'delete', key, old.title FROM top_title_keys WHERE id = old.id AND old.parent_id IS NULL AND old.deleted_at IS NULL;
  INSERT INTO items_fts(items_fts, rowid, title) VALUES ('delete', old.id, old.title);
  INSERT INTO search_changes(item_id, old_title, mark) VALUES (old.id, old.title, random());
  DELETE FROM search_changes WHERE seq <= (SELECT max(seq) FROM search_changes) - 1024;
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER items_search_update AFTER UPDATE OF title, parent_id, deleted_at, library_id ON items
WHEN new.title IS NOT old.title OR new.parent_id IS NOT old.parent_id OR new.deleted_at IS NOT old.deleted_at
  OR new.library_id IS NOT old.library_id
BEGIN
  INSERT INTO top_titles_fts(top_titles_fts, rowid, title)
    SELECT 'delete', key, old.title FROM top_title_keys WHERE id = old.id AND old.parent_id IS NULL AND old.deleted_at IS NULL;
  INSERT INTO items_fts(items_fts, rowid, title) SELECT 'delete', old.id, old.title WHERE new.title IS NOT old.title;
  INSERT INTO items_fts(rowid, title) SELECT new.id, new.title WHERE new.title IS NOT old.title;
  INSERT INTO top_titles_fts(rowid, title)
    SELECT key, new.title FROM top_title_keys WHERE id = new.id AND new.parent_id IS NULL AND new.deleted_at IS NULL;
  INSERT INTO search_changes(item_id, old_title, mark) VALUES (new.id, old.title, random());
  DELETE FROM search_changes WHERE seq <= (SELECT max(seq) FROM search_changes) - 1024;
END;
-- +orvo StatementEnd

-- +orvo Down
DROP TRIGGER items_search_update;
DROP TRIGGER items_search_delete;
DROP TRIGGER items_search_insert;

CREATE TABLE search_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  generation INTEGER NOT NULL
);
INSERT INTO search_state(id, generation) VALUES (1, random());

-- +orvo StatementBegin
CREATE TRIGGER items_search_insert AFTER INSERT ON items BEGIN
  INSERT INTO items_fts(rowid, title) VALUES (new.id, new.title);
  INSERT INTO top_titles_fts(rowid, title)
    SELECT key, new.title FROM top_title_keys WHERE id = new.id AND new.parent_id IS NULL AND new.deleted_at IS NULL;
  UPDATE search_state SET generation = random();
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER items_search_delete AFTER DELETE ON items BEGIN
  INSERT INTO top_titles_fts(top_titles_fts, rowid, title)
    SELECT 'delete', key, old.title FROM top_title_keys WHERE id = old.id AND old.parent_id IS NULL AND old.deleted_at IS NULL;
  INSERT INTO items_fts(items_fts, rowid, title) VALUES ('delete', old.id, old.title);
  UPDATE search_state SET generation = random();
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER items_search_update AFTER UPDATE OF title, parent_id, deleted_at, library_id ON items
WHEN new.title IS NOT old.title OR new.parent_id IS NOT old.parent_id OR new.deleted_at IS NOT old.deleted_at
  OR new.library_id IS NOT old.library_id
BEGIN
  INSERT INTO top_titles_fts(top_titles_fts, rowid, title)
    SELECT 'delete', key, old.title FROM top_title_keys WHERE id = old.id AND old.parent_id IS NULL AND old.deleted_at IS NULL;
  INSERT INTO items_fts(items_fts, rowid, title) SELECT 'delete', old.id, old.title WHERE new.title IS NOT old.title;
  INSERT INTO items_fts(rowid, title) SELECT new.id, new.title WHERE new.title IS NOT old.title;
  INSERT INTO top_titles_fts(rowid, title)
    SELECT key, new.title FROM top_title_keys WHERE id = new.id AND new.parent_id IS NULL AND new.deleted_at IS NULL;
  UPDATE search_state SET generation = random();
END;
-- +orvo StatementEnd

DROP TABLE search_changes;
