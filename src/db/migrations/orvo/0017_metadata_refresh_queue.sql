-- The metadata refresh queue lives in the match state: pending flag, priority, back-off.
-- Rows from before were fully applied and stay unqueued.
-- +orvo Up
ALTER TABLE item_metadata_state ADD COLUMN refresh_pending INTEGER NOT NULL DEFAULT 0;
ALTER TABLE item_metadata_state ADD COLUMN refresh_priority INTEGER NOT NULL DEFAULT 0;
ALTER TABLE item_metadata_state ADD COLUMN refresh_after INTEGER NOT NULL DEFAULT 0;
ALTER TABLE item_metadata_state ADD COLUMN refresh_attempts INTEGER NOT NULL DEFAULT 0;
CREATE INDEX idx_item_metadata_state_refresh ON item_metadata_state(refresh_priority DESC, matched_at)
  WHERE refresh_pending = 1;

-- +orvo Down
DROP INDEX idx_item_metadata_state_refresh;
ALTER TABLE item_metadata_state DROP COLUMN refresh_attempts;
ALTER TABLE item_metadata_state DROP COLUMN refresh_after;
ALTER TABLE item_metadata_state DROP COLUMN refresh_priority;
ALTER TABLE item_metadata_state DROP COLUMN refresh_pending;
