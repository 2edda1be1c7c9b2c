-- Video-range facts of streams (colour, Dolby Vision, HDR10+ and static HDR metadata), and the
-- probe version of each part so that older parts are re-probed in place.
-- +orvo Up
ALTER TABLE streams ADD COLUMN color_space TEXT;
ALTER TABLE streams ADD COLUMN color_range TEXT;
ALTER TABLE streams ADD COLUMN pix_fmt TEXT;
ALTER TABLE streams ADD COLUMN codec_tag TEXT;
ALTER TABLE streams ADD COLUMN dv_profile INTEGER;
ALTER TABLE streams ADD COLUMN dv_level INTEGER;
ALTER TABLE streams ADD COLUMN dv_bl_compat_id INTEGER;
ALTER TABLE streams ADD COLUMN dv_rpu INTEGER NOT NULL DEFAULT 0;
ALTER TABLE streams ADD COLUMN dv_el INTEGER NOT NULL DEFAULT 0;
ALTER TABLE streams ADD COLUMN dv_bl INTEGER NOT NULL DEFAULT 0;
ALTER TABLE streams ADD COLUMN hdr10plus INTEGER NOT NULL DEFAULT 0;
ALTER TABLE streams ADD COLUMN hdr_metadata INTEGER NOT NULL DEFAULT 0;
ALTER TABLE parts ADD COLUMN probe_version INTEGER NOT NULL DEFAULT 0;

-- +orvo Down
ALTER TABLE parts DROP COLUMN probe_version;
ALTER TABLE streams DROP COLUMN hdr_metadata;
ALTER TABLE streams DROP COLUMN hdr10plus;
ALTER TABLE streams DROP COLUMN dv_bl;
ALTER TABLE streams DROP COLUMN dv_el;
ALTER TABLE streams DROP COLUMN dv_rpu;
ALTER TABLE streams DROP COLUMN dv_bl_compat_id;
ALTER TABLE streams DROP COLUMN dv_level;
ALTER TABLE streams DROP COLUMN dv_profile;
ALTER TABLE streams DROP COLUMN codec_tag;
ALTER TABLE streams DROP COLUMN pix_fmt;
ALTER TABLE streams DROP COLUMN color_range;
ALTER TABLE streams DROP COLUMN color_space;
