-- Colour facts of video streams, to tell HDR transfer functions apart.
-- +orvo Up
ALTER TABLE streams ADD COLUMN color_transfer TEXT;
ALTER TABLE streams ADD COLUMN color_primaries TEXT;

-- +orvo Down
ALTER TABLE streams DROP COLUMN color_primaries;
ALTER TABLE streams DROP COLUMN color_transfer;
