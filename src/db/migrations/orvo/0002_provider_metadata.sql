-- Provider metadata: the tagline and certification of an item, and the state of its match.
-- +orvo Up
ALTER TABLE items ADD COLUMN tagline TEXT NOT NULL DEFAULT '';
ALTER TABLE items ADD COLUMN content_rating TEXT NOT NULL DEFAULT '';

CREATE TABLE item_metadata_state (
  item_id INTEGER PRIMARY KEY REFERENCES items(id) ON DELETE CASCADE,
  provider_base TEXT NOT NULL,
  provider_guid TEXT NOT NULL,
  match_score REAL,
  metadata_etag TEXT NOT NULL DEFAULT '',
  images_etag TEXT NOT NULL DEFAULT '',
  matched_at INTEGER NOT NULL,
  refreshed_at INTEGER NOT NULL
);

-- +orvo Down
DROP TABLE item_metadata_state;
ALTER TABLE items DROP COLUMN content_rating;
ALTER TABLE items DROP COLUMN tagline;
