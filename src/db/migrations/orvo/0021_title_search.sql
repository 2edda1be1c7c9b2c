-- Title search ranks only what it can return: live top-level items get a full-text index of
-- their own, beside the index of every title that the rank's statistics come from. Its row id
-- is the item id times 64 plus the title's token count (63: 63 or more, ask the index), so a
-- search reads each match's length from its row id instead of looking it up. The search
-- generation changes with every write that can change an answer of title search, so kept
-- answers outlive the other writes (played minutes, watch state, settings).
-- +orvo Up
CREATE VIRTUAL TABLE top_titles_fts USING fts5(
  title,
  content='',
  tokenize='unicode61 remove_diacritics 2'
);

CREATE TABLE search_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  generation INTEGER NOT NULL
);
INSERT INTO search_state(id, generation) VALUES (1, random());

-- The row id in top_titles_fts of each item with a title in items_fts. A row of the index's
-- size table holds one varint per column, which is the token count itself below 128.
CREATE VIEW top_title_keys AS
  SELECT id, id * 64 + CASE WHEN length(sz) = 1 THEN min(coalesce(unicode(CAST(sz AS TEXT)), 0), 63) ELSE 63 END AS key
  FROM items_fts_docsize;

INSERT INTO top_titles_fts(rowid, title)
  SELECT k.key, i.title FROM items i JOIN top_title_keys k ON k.id = i.id
  WHERE i.parent_id IS NULL AND i.deleted_at IS NULL;

DROP TRIGGER items_fts_insert;
DROP TRIGGER items_fts_delete;
DROP TRIGGER items_fts_update;

-- The index of every title first: the top-level index takes its lengths from there.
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

-- +orvo Down
DROP TRIGGER items_search_update;
DROP TRIGGER items_search_delete;
DROP TRIGGER items_search_insert;

-- +orvo StatementBegin
CREATE TRIGGER items_fts_insert AFTER INSERT ON items BEGIN
  INSERT INTO items_fts(rowid, title) VALUES (new.id, new.title);
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER items_fts_delete AFTER DELETE ON items BEGIN
  INSERT INTO items_fts(items_fts, rowid, title) VALUES ('delete', old.id, old.title);
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER items_fts_update AFTER UPDATE OF title ON items BEGIN
  INSERT INTO items_fts(items_fts, rowid, title) VALUES ('delete', old.id, old.title);
  INSERT INTO items_fts(rowid, title) VALUES (new.id, new.title);
END;
-- +orvo StatementEnd

DROP VIEW top_title_keys;
DROP TABLE search_state;
DROP TABLE top_titles_fts;
