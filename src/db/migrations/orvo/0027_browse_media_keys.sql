-- Library pages sorted by duration, bit rate or resolution ordered every item of the library by
-- a sub-query over its media. Each item now keeps the largest duration, bit rate and number of
-- resolution lines of its own media, kept equal to those maxima by the triggers below on every
-- write of media, and an index per key and direction walks them in a page's exact order. The
-- lines are those of the resolution boxes: a picture within a box's width and height counts as
-- the box's lines, one without a width as its height, one larger than every box as its height.
-- +orvo Up
ALTER TABLE items ADD COLUMN max_duration_ms INTEGER;
ALTER TABLE items ADD COLUMN max_bitrate INTEGER;
ALTER TABLE items ADD COLUMN max_lines INTEGER;

CREATE VIEW item_media_maxima AS
  SELECT item_id, MAX(duration_ms) AS duration_ms, MAX(bitrate) AS bitrate,
    MAX(CASE WHEN height IS NULL OR height <= 0 THEN NULL WHEN width IS NULL OR width <= 0 THEN height
      WHEN width <= 256 AND height <= 144 THEN 144 WHEN width <= 426 AND height <= 240 THEN 240
      WHEN width <= 640 AND height <= 360 THEN 360 WHEN width <= 682 AND height <= 384 THEN 384
      WHEN width <= 720 AND height <= 404 THEN 404 WHEN width <= 854 AND height <= 480 THEN 480
      WHEN width <= 960 AND height <= 544 THEN 540 WHEN width <= 1024 AND height <= 576 THEN 576
      WHEN width <= 1280 AND height <= 962 THEN 720 WHEN width <= 2560 AND height <= 1440 THEN 1080
      WHEN width <= 4096 AND height <= 3072 THEN 2160 WHEN width <= 8192 AND height <= 6144 THEN 4320
      ELSE height END) AS lines
  FROM media GROUP BY item_id;

UPDATE items SET (max_duration_ms, max_bitrate, max_lines) =
  (SELECT duration_ms, bitrate, lines FROM item_media_maxima WHERE item_id = items.id)
  WHERE id IN (SELECT item_id FROM media);

-- +orvo StatementBegin
CREATE TRIGGER items_media_maxima_insert AFTER INSERT ON media BEGIN
  UPDATE items SET (max_duration_ms, max_bitrate, max_lines) =
    (SELECT duration_ms, bitrate, lines FROM item_media_maxima WHERE item_id = items.id)
    WHERE id = new.item_id;
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER items_media_maxima_delete AFTER DELETE ON media BEGIN
  UPDATE items SET (max_duration_ms, max_bitrate, max_lines) =
    (SELECT duration_ms, bitrate, lines FROM item_media_maxima WHERE item_id = items.id)
    WHERE id = old.item_id;
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER items_media_maxima_update AFTER UPDATE OF item_id, duration_ms, bitrate, width, height ON media BEGIN
  UPDATE items SET (max_duration_ms, max_bitrate, max_lines) =
    (SELECT duration_ms, bitrate, lines FROM item_media_maxima WHERE item_id = items.id)
    WHERE id IN (old.item_id, new.item_id);
END;
-- +orvo StatementEnd

CREATE INDEX idx_items_lib_duration_asc ON items(library_id, max_duration_ms IS NULL, max_duration_ms, sort_title)
  WHERE deleted_at IS NULL AND parent_id IS NULL;
CREATE INDEX idx_items_lib_duration_desc ON items(library_id, max_duration_ms DESC, sort_title)
  WHERE deleted_at IS NULL AND parent_id IS NULL;
CREATE INDEX idx_items_lib_bitrate_asc ON items(library_id, max_bitrate IS NULL, max_bitrate, sort_title)
  WHERE deleted_at IS NULL AND parent_id IS NULL;
CREATE INDEX idx_items_lib_bitrate_desc ON items(library_id, max_bitrate DESC, sort_title)
  WHERE deleted_at IS NULL AND parent_id IS NULL;
CREATE INDEX idx_items_lib_lines_asc ON items(library_id, max_lines IS NULL, max_lines, sort_title)
  WHERE deleted_at IS NULL AND parent_id IS NULL;
CREATE INDEX idx_items_lib_lines_desc ON items(library_id, max_lines DESC, sort_title)
  WHERE deleted_at IS NULL AND parent_id IS NULL;

-- +orvo Down
DROP INDEX idx_items_lib_lines_desc;
DROP INDEX idx_items_lib_lines_asc;
DROP INDEX idx_items_lib_bitrate_desc;
DROP INDEX idx_items_lib_bitrate_asc;
DROP INDEX idx_items_lib_duration_desc;
DROP INDEX idx_items_lib_duration_asc;
DROP TRIGGER items_media_maxima_update;
DROP TRIGGER items_media_maxima_delete;
DROP TRIGGER items_media_maxima_insert;
DROP VIEW item_media_maxima;
ALTER TABLE items DROP COLUMN max_lines;
ALTER TABLE items DROP COLUMN max_bitrate;
ALTER TABLE items DROP COLUMN max_duration_ms;
