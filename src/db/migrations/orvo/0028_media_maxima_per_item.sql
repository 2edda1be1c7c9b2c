-- The triggers that keep each item's largest media duration, bit rate and resolution lines read
-- them through a view grouped by item, which SQLite cannot narrow to the one item a write touches:
-- every write of media read every media row of the catalogue. The maxima are now taken over a view
-- of single media rows, which the item's index narrows to that item's rows. The lines are those of
-- the resolution boxes, as before.
-- +orvo Up
DROP TRIGGER items_media_maxima_update;
DROP TRIGGER items_media_maxima_delete;
DROP TRIGGER items_media_maxima_insert;
DROP VIEW item_media_maxima;

CREATE VIEW media_lines AS
  SELECT item_id, duration_ms, bitrate,
    CASE WHEN height IS NULL OR height <= 0 THEN NULL WHEN width IS NULL OR width <= 0 THEN height
    WHEN width <= 256 AND height <= 144 THEN 144 WHEN width <= 426 AND height <= 240 THEN 240
    WHEN width <= 640 AND height <= 360 THEN 360 WHEN width <= 682 AND height <= 384 THEN 384
    WHEN width <= 720 AND height <= 404 THEN 404 WHEN width <= 854 AND height <= 480 THEN 480
    WHEN width <= 960 AND height <= 544 THEN 540 WHEN width <= 1024 AND height <= 576 THEN 576
    WHEN width <= 1280 AND height <= 962 THEN 720 WHEN width <= 2560 AND height <= 1440 THEN 1080
    WHEN width <= 4096 AND height <= 3072 THEN 2160 WHEN width <= 8192 AND height <= 6144 THEN 4320
    ELSE height END AS lines
  FROM media;

-- +orvo StatementBegin
CREATE TRIGGER items_media_maxima_insert AFTER INSERT ON media BEGIN
  UPDATE items SET (max_duration_ms, max_bitrate, max_lines) =
    (SELECT MAX(duration_ms), MAX(bitrate), MAX(lines) FROM media_lines WHERE item_id = items.id)
    WHERE id = new.item_id;
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER items_media_maxima_delete AFTER DELETE ON media BEGIN
  UPDATE items SET (max_duration_ms, max_bitrate, max_lines) =
    (SELECT MAX(duration_ms), MAX(bitrate), MAX(lines) FROM media_lines WHERE item_id = items.id)
    WHERE id = old.item_id;
END;
-- +orvo StatementEnd

-- +orvo StatementBegin
CREATE TRIGGER items_media_maxima_update AFTER UPDATE OF item_id, duration_ms, bitrate, width, height ON media BEGIN
  UPDATE items SET (max_duration_ms, max_bitrate, max_lines) =
    (SELECT MAX(duration_ms), MAX(bitrate), MAX(lines) FROM media_lines WHERE item_id = items.id)
    WHERE id IN (old.item_id, new.item_id);
END;
-- +orvo StatementEnd

-- +orvo Down
DROP TRIGGER items_media_maxima_update;
DROP TRIGGER items_media_maxima_delete;
DROP TRIGGER items_media_maxima_insert;
DROP VIEW media_lines;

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
