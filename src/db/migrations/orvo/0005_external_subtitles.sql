-- Subtitles held in files of their own beside the media.
-- +orvo Up
ALTER TABLE streams ADD COLUMN is_external INTEGER NOT NULL DEFAULT 0;
ALTER TABLE streams ADD COLUMN path TEXT;
ALTER TABLE streams ADD COLUMN is_hearing_impaired INTEGER NOT NULL DEFAULT 0;

-- +orvo Down
ALTER TABLE streams DROP COLUMN is_hearing_impaired;
ALTER TABLE streams DROP COLUMN path;
ALTER TABLE streams DROP COLUMN is_external;
