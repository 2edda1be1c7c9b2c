-- Every write that can change what a library browser shows (its items, their titles, years,
-- ratings, studios, genres, match state, media, parts and streams) is logged with the top-level
-- item it touched: the film, or the show of a season or an episode. Answers kept from before a
-- logged write are computed afresh, or follow just the logged items; writes of user state,
-- preferences and server state leave the log alone, so answers that never depend on them
-- outlive those writes. An item id of 0 stands for a change no single item carries (a genre
-- renamed). The log keeps about the last 4,096 entries: a follower older than that starts over.
-- +orvo Up
CREATE TABLE browse_changes (
  seq INTEGER PRIMARY KEY,
  item_id INTEGER NOT NULL
);
INSERT INTO browse_changes(item_id) VALUES (0);

-- The top-level item of each item: itself, its parent (a season's show) or its grandparent.
CREATE VIEW item_tops AS
  SELECT i.id, coalesce(gp.id, p.id, i.id) AS top
  FROM items i LEFT JOIN items p ON p.id = i.parent_id LEFT JOIN items gp ON gp.id = p.parent_id;

-- +orvo StatementBegin
CREATE TRIGGER browse_changes_trim AFTER INSERT ON browse_changes WHEN new.seq % 256 = 0 BEGIN
  DELETE FROM browse_changes WHERE seq <= new.seq - 4096;
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER browse_items_insert AFTER INSERT ON items BEGIN
  INSERT INTO browse_changes(item_id) SELECT top FROM item_tops WHERE id = new.id;
END;
-- +orvo StatementEnd

-- A deleted item's ancestors may be going in the same statement; the item then stands in for
-- its top, whose own deletion is logged too.
-- +orvo StatementBegin
CREATE TRIGGER browse_items_delete AFTER DELETE ON items BEGIN
  INSERT INTO browse_changes(item_id)
    VALUES (coalesce((SELECT coalesce(p.parent_id, p.id) FROM items p WHERE p.id = old.parent_id), old.id));
END;
-- +orvo StatementEnd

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

-- +orvo StatementBegin
CREATE TRIGGER browse_media_insert AFTER INSERT ON media BEGIN
  INSERT INTO browse_changes(item_id) SELECT top FROM item_tops WHERE id = new.item_id;
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER browse_media_delete AFTER DELETE ON media BEGIN
  INSERT INTO browse_changes(item_id) SELECT top FROM item_tops WHERE id = old.item_id;
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER browse_media_update AFTER UPDATE OF item_id, width, height ON media
WHEN new.item_id IS NOT old.item_id OR new.width IS NOT old.width OR new.height IS NOT old.height
BEGIN
  INSERT INTO browse_changes(item_id) SELECT top FROM item_tops WHERE id = old.item_id;
  INSERT INTO browse_changes(item_id) SELECT top FROM item_tops WHERE id = new.item_id;
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER browse_parts_delete AFTER DELETE ON parts BEGIN
  INSERT INTO browse_changes(item_id)
    SELECT t.top FROM media m JOIN item_tops t ON t.id = m.item_id WHERE m.id = old.media_id;
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER browse_parts_update AFTER UPDATE OF media_id, probe_version ON parts
WHEN new.media_id IS NOT old.media_id OR new.probe_version IS NOT old.probe_version
BEGIN
  INSERT INTO browse_changes(item_id)
    SELECT t.top FROM media m JOIN item_tops t ON t.id = m.item_id WHERE m.id IN (old.media_id, new.media_id);
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER browse_streams_insert AFTER INSERT ON streams BEGIN
  INSERT INTO browse_changes(item_id)
    SELECT t.top FROM parts p JOIN media m ON m.id = p.media_id JOIN item_tops t ON t.id = m.item_id
    WHERE p.id = new.part_id;
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER browse_streams_delete AFTER DELETE ON streams BEGIN
  INSERT INTO browse_changes(item_id)
    SELECT t.top FROM parts p JOIN media m ON m.id = p.media_id JOIN item_tops t ON t.id = m.item_id
    WHERE p.id = old.part_id;
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER browse_streams_update AFTER UPDATE OF part_id, type, codec, language, profile, attached_pic,
  color_transfer, codec_tag, dv_profile, dv_rpu, dv_bl, dv_bl_compat_id, hdr_metadata ON streams
WHEN new.part_id IS NOT old.part_id OR new.type IS NOT old.type OR new.codec IS NOT old.codec
  OR new.language IS NOT old.language OR new.profile IS NOT old.profile OR new.attached_pic IS NOT old.attached_pic
  OR new.color_transfer IS NOT old.color_transfer OR new.codec_tag IS NOT old.codec_tag
  OR new.dv_profile IS NOT old.dv_profile OR new.dv_rpu IS NOT old.dv_rpu OR new.dv_bl IS NOT old.dv_bl
  OR new.dv_bl_compat_id IS NOT old.dv_bl_compat_id OR new.hdr_metadata IS NOT old.hdr_metadata
BEGIN
  INSERT INTO browse_changes(item_id)
    SELECT t.top FROM parts p JOIN media m ON m.id = p.media_id JOIN item_tops t ON t.id = m.item_id
    WHERE p.id IN (old.part_id, new.part_id);
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER browse_taggings_insert AFTER INSERT ON taggings BEGIN
  INSERT INTO browse_changes(item_id) SELECT top FROM item_tops WHERE id = new.item_id;
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER browse_taggings_delete AFTER DELETE ON taggings BEGIN
  INSERT INTO browse_changes(item_id) SELECT top FROM item_tops WHERE id = old.item_id;
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER browse_taggings_update AFTER UPDATE ON taggings BEGIN
  INSERT INTO browse_changes(item_id) SELECT top FROM item_tops WHERE id IN (old.item_id, new.item_id);
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER browse_tags_update AFTER UPDATE OF type, name ON tags
WHEN new.type IS NOT old.type OR new.name IS NOT old.name
BEGIN
  INSERT INTO browse_changes(item_id) VALUES (0);
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER browse_match_insert AFTER INSERT ON item_metadata_state BEGIN
  INSERT INTO browse_changes(item_id) SELECT top FROM item_tops WHERE id = new.item_id;
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER browse_match_delete AFTER DELETE ON item_metadata_state BEGIN
  INSERT INTO browse_changes(item_id) SELECT top FROM item_tops WHERE id = old.item_id;
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER browse_match_update AFTER UPDATE OF item_id ON item_metadata_state
WHEN new.item_id IS NOT old.item_id
BEGIN
  INSERT INTO browse_changes(item_id) SELECT top FROM item_tops WHERE id IN (old.item_id, new.item_id);
END;
-- +orvo StatementEnd

-- +orvo Down
DROP TRIGGER browse_match_update;
DROP TRIGGER browse_match_delete;
DROP TRIGGER browse_match_insert;
DROP TRIGGER browse_tags_update;
DROP TRIGGER browse_taggings_update;
DROP TRIGGER browse_taggings_delete;
DROP TRIGGER browse_taggings_insert;
DROP TRIGGER browse_streams_update;
DROP TRIGGER browse_streams_delete;
DROP TRIGGER browse_streams_insert;
DROP TRIGGER browse_parts_update;
DROP TRIGGER browse_parts_delete;
DROP TRIGGER browse_media_update;
DROP TRIGGER browse_media_delete;
DROP TRIGGER browse_media_insert;
DROP TRIGGER browse_items_update;
DROP TRIGGER browse_items_delete;
DROP TRIGGER browse_items_insert;
DROP TRIGGER browse_changes_trim;
DROP VIEW item_tops;
DROP TABLE browse_changes;
