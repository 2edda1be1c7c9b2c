-- Each user's chosen audio and subtitle stream of an item, by stream index.
-- +orvo Up
ALTER TABLE user_item_state ADD COLUMN audio_stream_index INTEGER;
ALTER TABLE user_item_state ADD COLUMN subtitle_stream_index INTEGER;

-- +orvo Down
ALTER TABLE user_item_state DROP COLUMN subtitle_stream_index;
ALTER TABLE user_item_state DROP COLUMN audio_stream_index;
