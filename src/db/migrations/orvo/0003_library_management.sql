-- +orvo NO TRANSACTION
-- Show libraries: libraries gain a language and settings, items gain shows, seasons and
-- episodes (cascading parents, season and episode numbers, air dates and the scanner's key
-- of file-less containers). SQLite cannot change constraints in place, so both tables are
-- rebuilt keeping every row and id. Foreign keys are off meanwhile (the child tables name the
-- tables being replaced), which only works outside a transaction.
-- +orvo Up
PRAGMA foreign_keys = OFF;

DROP TABLE IF EXISTS libraries_new;
DROP TABLE IF EXISTS items_new;

BEGIN;

CREATE TABLE libraries_new (
  id INTEGER PRIMARY KEY,
  type TEXT NOT NULL CHECK (type IN ('movie', 'show')),
  title TEXT NOT NULL,
  provider_chain TEXT NOT NULL DEFAULT '[]',
  language TEXT NOT NULL DEFAULT 'en-US',
  settings TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
INSERT INTO libraries_new (id, type, title, provider_chain, created_at, updated_at)
  SELECT id, type, title, provider_chain, created_at, updated_at FROM libraries;
DROP TABLE libraries;
ALTER TABLE libraries_new RENAME TO libraries;

CREATE TABLE items_new (
  id INTEGER PRIMARY KEY,
  library_id INTEGER NOT NULL REFERENCES libraries(id) ON DELETE CASCADE,
  metadata_type TEXT NOT NULL CHECK (metadata_type IN ('movie', 'show', 'season', 'episode')),
  parent_id INTEGER REFERENCES items(id) ON DELETE CASCADE,
  guid TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL,
  sort_title TEXT NOT NULL,
  year INTEGER,
  summary TEXT NOT NULL DEFAULT '',
  added_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted_at INTEGER,
  tagline TEXT NOT NULL DEFAULT '',
  content_rating TEXT NOT NULL DEFAULT '',
  idx INTEGER,
  air_date TEXT,
  local_key TEXT
);
INSERT INTO items_new (id, library_id, metadata_type, parent_id, guid, title, sort_title, year, summary,
                       added_at, updated_at, deleted_at, tagline, content_rating)
  SELECT id, library_id, metadata_type, parent_id, guid, title, sort_title, year, summary,
         added_at, updated_at, deleted_at, tagline, content_rating FROM items;
DROP TABLE items;
ALTER TABLE items_new RENAME TO items;

CREATE INDEX idx_items_lib_sort ON items(library_id, sort_title) WHERE deleted_at IS NULL;
CREATE INDEX idx_items_lib_added ON items(library_id, added_at DESC) WHERE deleted_at IS NULL;
CREATE INDEX idx_items_parent ON items(parent_id) WHERE parent_id IS NOT NULL;
CREATE UNIQUE INDEX idx_items_local_key ON items(library_id, local_key) WHERE local_key IS NOT NULL;

COMMIT;

DROP TRIGGER IF EXISTS items_fts_insert;
DROP TRIGGER IF EXISTS items_fts_delete;
DROP TRIGGER IF EXISTS items_fts_update;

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

INSERT INTO items_fts(items_fts) VALUES ('rebuild');

PRAGMA foreign_keys = ON;

-- +orvo Down
-- Show-library data goes first, while foreign keys still cascade, and by direct deletes so
-- that the full-text trigger fires.
DELETE FROM user_item_views WHERE item_id IN (SELECT id FROM items WHERE metadata_type <> 'movie');
DELETE FROM items WHERE metadata_type = 'episode';
DELETE FROM items WHERE metadata_type = 'season';
DELETE FROM items WHERE metadata_type = 'show';
DELETE FROM libraries WHERE type = 'show';

PRAGMA foreign_keys = OFF;

DROP TABLE IF EXISTS libraries_new;
DROP TABLE IF EXISTS items_new;

BEGIN;

CREATE TABLE libraries_new (
  id INTEGER PRIMARY KEY,
  type TEXT NOT NULL CHECK (type IN ('movie')),
  title TEXT NOT NULL,
  provider_chain TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
INSERT INTO libraries_new (id, type, title, provider_chain, created_at, updated_at)
  SELECT id, type, title, provider_chain, created_at, updated_at FROM libraries;
DROP TABLE libraries;
ALTER TABLE libraries_new RENAME TO libraries;

CREATE TABLE items_new (
  id INTEGER PRIMARY KEY,
  library_id INTEGER NOT NULL REFERENCES libraries(id) ON DELETE CASCADE,
  metadata_type TEXT NOT NULL CHECK (metadata_type IN ('movie')),
  parent_id INTEGER REFERENCES items(id),
  guid TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL,
  sort_title TEXT NOT NULL,
  year INTEGER,
  summary TEXT NOT NULL DEFAULT '',
  added_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted_at INTEGER,
  tagline TEXT NOT NULL DEFAULT '',
  content_rating TEXT NOT NULL DEFAULT ''
);
INSERT INTO items_new (id, library_id, metadata_type, parent_id, guid, title, sort_title, year, summary,
                       added_at, updated_at, deleted_at, tagline, content_rating)
  SELECT id, library_id, metadata_type, parent_id, guid, title, sort_title, year, summary,
         added_at, updated_at, deleted_at, tagline, content_rating FROM items;
DROP TABLE items;
ALTER TABLE items_new RENAME TO items;

CREATE INDEX idx_items_lib_sort ON items(library_id, sort_title) WHERE deleted_at IS NULL;
CREATE INDEX idx_items_lib_added ON items(library_id, added_at DESC) WHERE deleted_at IS NULL;

COMMIT;

DROP TRIGGER IF EXISTS items_fts_insert;
DROP TRIGGER IF EXISTS items_fts_delete;
DROP TRIGGER IF EXISTS items_fts_update;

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

INSERT INTO items_fts(items_fts) VALUES ('rebuild');

PRAGMA foreign_keys = ON;
