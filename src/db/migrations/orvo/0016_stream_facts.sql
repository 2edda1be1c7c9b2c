-- Further raw stream facts of the probe.
-- +orvo Up
ALTER TABLE streams ADD COLUMN chroma_location TEXT;
ALTER TABLE streams ADD COLUMN coded_width INTEGER;
ALTER TABLE streams ADD COLUMN coded_height INTEGER;
ALTER TABLE streams ADD COLUMN ref_frames INTEGER;
ALTER TABLE streams ADD COLUMN field_order TEXT;
ALTER TABLE streams ADD COLUMN sample_aspect_ratio TEXT;
ALTER TABLE streams ADD COLUMN sample_rate INTEGER;
ALTER TABLE streams ADD COLUMN channel_layout TEXT;

-- +orvo Down
ALTER TABLE streams DROP COLUMN channel_layout;
ALTER TABLE streams DROP COLUMN sample_rate;
ALTER TABLE streams DROP COLUMN sample_aspect_ratio;
ALTER TABLE streams DROP COLUMN field_order;
ALTER TABLE streams DROP COLUMN ref_frames;
ALTER TABLE streams DROP COLUMN coded_height;
ALTER TABLE streams DROP COLUMN coded_width;
ALTER TABLE streams DROP COLUMN chroma_location;
