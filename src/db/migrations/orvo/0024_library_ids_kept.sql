-- +orvo NO TRANSACTION
-- Library ids are never handed out twice: grants name libraries by id, so a new library that
-- took a deleted one's id would be shown to every user whose grant named the old one. The
-- table is rebuilt with AUTOINCREMENT keeping every row and id, and the sequence starts past
-- the largest id that a library has or that a mirrored grant names. Foreign keys are off
-- meanwhile (the locations and items name the table being replaced), which only works outside
-- a transaction.
-- +orvo Up
PRAGMA foreign_keys = OFF;

DROP TABLE IF EXISTS libraries_new;

BEGIN;

CREATE TABLE libraries_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  type TEXT NOT NULL CHECK (type IN ('movie', 'show')),
  title TEXT NOT NULL,
  provider_chain TEXT NOT NULL DEFAULT '[]',
  language TEXT NOT NULL DEFAULT 'en-US',
  settings TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
INSERT INTO libraries_new (id, type, title, provider_chain, language, settings, created_at, updated_at)
  SELECT id, type, title, provider_chain, language, settings, created_at, updated_at FROM libraries;
DROP TABLE libraries;
ALTER TABLE libraries_new RENAME TO libraries;

DELETE FROM sqlite_sequence WHERE name IN ('libraries', 'libraries_new');
INSERT INTO sqlite_sequence (name, seq)
  SELECT 'libraries', max(
    COALESCE((SELECT max(id) FROM libraries), 0),
    COALESCE((SELECT max(j.value) FROM grants g,
                json_each(CASE WHEN json_valid(g.library_ids) AND json_type(g.library_ids) = 'array'
                               THEN g.library_ids ELSE '[]' END) j
              WHERE j.type = 'integer'), 0));

COMMIT;

PRAGMA foreign_keys = ON;

-- +orvo Down
PRAGMA foreign_keys = OFF;

DROP TABLE IF EXISTS libraries_new;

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
INSERT INTO libraries_new (id, type, title, provider_chain, language, settings, created_at, updated_at)
  SELECT id, type, title, provider_chain, language, settings, created_at, updated_at FROM libraries;
DROP TABLE libraries;
ALTER TABLE libraries_new RENAME TO libraries;
DELETE FROM sqlite_sequence WHERE name = 'libraries';

COMMIT;

PRAGMA foreign_keys = ON;
