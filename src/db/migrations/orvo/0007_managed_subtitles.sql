-- Provenance of subtitle rows that the server downloaded itself.
-- +orvo Up
ALTER TABLE streams ADD COLUMN source TEXT;

-- +orvo Down
ALTER TABLE streams DROP COLUMN source;
