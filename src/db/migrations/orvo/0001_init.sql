-- The first catalogue: film libraries, items, media, parts, streams, people's state and the
-- server's key/value rows, with a full-text index of titles.
-- +orvo Up
CREATE TABLE libraries (
  id INTEGER PRIMARY KEY,
  type TEXT NOT NULL CHECK (type IN ('movie')),
  title TEXT NOT NULL,
  provider_chain TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE library_locations (
  id INTEGER PRIMARY KEY,
  library_id INTEGER NOT NULL REFERENCES libraries(id) ON DELETE CASCADE,
  path TEXT NOT NULL UNIQUE
);

CREATE TABLE items (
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
  deleted_at INTEGER
);

CREATE TABLE item_external_ids (
  item_id INTEGER NOT NULL REFERENCES items(id) ON DELETE CASCADE,
  provider TEXT NOT NULL,
  external_id TEXT NOT NULL,
  PRIMARY KEY (item_id, provider)
);

CREATE TABLE media (
  id INTEGER PRIMARY KEY,
  item_id INTEGER NOT NULL REFERENCES items(id) ON DELETE CASCADE,
  container TEXT,
  video_codec TEXT,
  audio_codec TEXT,
  bitrate INTEGER,
  width INTEGER,
  height INTEGER,
  duration_ms INTEGER
);

CREATE TABLE parts (
  id INTEGER PRIMARY KEY,
  media_id INTEGER NOT NULL REFERENCES media(id) ON DELETE CASCADE,
  path TEXT NOT NULL UNIQUE,
  size_bytes INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  duration_ms INTEGER,
  content_hash TEXT NOT NULL,
  moviehash TEXT
);

CREATE TABLE streams (
  id INTEGER PRIMARY KEY,
  part_id INTEGER NOT NULL REFERENCES parts(id) ON DELETE CASCADE,
  stream_index INTEGER NOT NULL,
  type TEXT NOT NULL CHECK (type IN ('video', 'audio', 'subtitle')),
  codec TEXT,
  language TEXT,
  channels INTEGER,
  width INTEGER,
  height INTEGER,
  bitrate INTEGER,
  frame_rate REAL,
  profile TEXT,
  level INTEGER,
  bit_depth INTEGER,
  is_default INTEGER NOT NULL DEFAULT 0,
  is_forced INTEGER NOT NULL DEFAULT 0,
  attached_pic INTEGER NOT NULL DEFAULT 0,
  title TEXT
);

CREATE TABLE accounts (
  principal_id TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  user_type TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE grants (
  grant_id TEXT PRIMARY KEY,
  principal_id TEXT NOT NULL,
  user_type TEXT NOT NULL CHECK (user_type IN ('owner', 'household', 'shared')),
  display_name TEXT NOT NULL,
  library_ids TEXT NOT NULL DEFAULT '*',
  restrictions TEXT NOT NULL DEFAULT '{}',
  revoked INTEGER NOT NULL DEFAULT 0,
  version INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE user_item_state (
  principal_id TEXT NOT NULL,
  item_id INTEGER NOT NULL REFERENCES items(id) ON DELETE CASCADE,
  watched INTEGER NOT NULL DEFAULT 0,
  view_offset_ms INTEGER NOT NULL DEFAULT 0,
  view_count INTEGER NOT NULL DEFAULT 0,
  rating REAL,
  last_viewed_at INTEGER,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (principal_id, item_id)
);

CREATE TABLE user_item_views (
  id INTEGER PRIMARY KEY,
  principal_id TEXT NOT NULL,
  item_id INTEGER NOT NULL,
  viewed_at INTEGER NOT NULL,
  view_offset_ms INTEGER
);

CREATE TABLE tags (
  id INTEGER PRIMARY KEY,
  type TEXT NOT NULL,
  name TEXT NOT NULL,
  UNIQUE (type, name)
);

CREATE TABLE taggings (
  tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
  item_id INTEGER NOT NULL REFERENCES items(id) ON DELETE CASCADE,
  PRIMARY KEY (tag_id, item_id)
);

CREATE TABLE tasks_state (
  name TEXT PRIMARY KEY,
  schedule TEXT,
  last_run_at INTEGER,
  last_status TEXT
);

CREATE TABLE prefs (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE cloud_state (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE VIRTUAL TABLE items_fts USING fts5(
  title,
  content='items',
  content_rowid='id',
  tokenize='unicode61 remove_diacritics 2'
);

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

CREATE INDEX idx_items_lib_sort ON items(library_id, sort_title) WHERE deleted_at IS NULL;
CREATE INDEX idx_items_lib_added ON items(library_id, added_at DESC) WHERE deleted_at IS NULL;
CREATE INDEX idx_media_item ON media(item_id);
CREATE INDEX idx_parts_hash ON parts(content_hash);
CREATE INDEX idx_streams_part ON streams(part_id);
CREATE INDEX idx_grants_principal ON grants(principal_id);

-- +orvo Down
DROP INDEX idx_grants_principal;
DROP INDEX idx_streams_part;
DROP INDEX idx_parts_hash;
DROP INDEX idx_media_item;
DROP INDEX idx_items_lib_added;
DROP INDEX idx_items_lib_sort;
DROP TRIGGER items_fts_update;
DROP TRIGGER items_fts_delete;
DROP TRIGGER items_fts_insert;
DROP TABLE items_fts;
DROP TABLE cloud_state;
DROP TABLE prefs;
DROP TABLE tasks_state;
DROP TABLE taggings;
DROP TABLE tags;
DROP TABLE user_item_views;
DROP TABLE user_item_state;
DROP TABLE grants;
DROP TABLE accounts;
DROP TABLE streams;
DROP TABLE parts;
DROP TABLE media;
DROP TABLE item_external_ids;
DROP TABLE items;
DROP TABLE library_locations;
DROP TABLE libraries;
