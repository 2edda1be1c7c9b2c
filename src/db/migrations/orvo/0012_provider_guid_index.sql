-- Lookups by canonical GUID probe the match state too.
-- +orvo Up
CREATE INDEX idx_item_metadata_state_provider_guid ON item_metadata_state(provider_guid);

-- +orvo Down
DROP INDEX idx_item_metadata_state_provider_guid;
