-- Watch-state sync with the cloud: the user's opt-in, the times that identify and order each
-- change, and the bits of changes waiting for upload. Existing state gets its times from what
-- is known; nothing is marked for upload until the user opts in.
-- +orvo Up
ALTER TABLE grants ADD COLUMN watch_sync INTEGER NOT NULL DEFAULT 0;
ALTER TABLE user_item_state ADD COLUMN watched_at INTEGER;
ALTER TABLE user_item_state ADD COLUMN state_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE user_item_state ADD COLUMN rated_at INTEGER;
ALTER TABLE user_item_state ADD COLUMN sync_pending INTEGER NOT NULL DEFAULT 0;

UPDATE user_item_state
  SET watched_at = COALESCE(last_viewed_at, updated_at), state_at = COALESCE(last_viewed_at, updated_at)
  WHERE watched = 1;
UPDATE user_item_state SET rated_at = updated_at WHERE rating IS NOT NULL;

CREATE INDEX idx_user_item_state_sync ON user_item_state(principal_id, updated_at) WHERE sync_pending <> 0;

-- +orvo Down
DROP INDEX idx_user_item_state_sync;
ALTER TABLE user_item_state DROP COLUMN sync_pending;
ALTER TABLE user_item_state DROP COLUMN rated_at;
ALTER TABLE user_item_state DROP COLUMN state_at;
ALTER TABLE user_item_state DROP COLUMN watched_at;
ALTER TABLE grants DROP COLUMN watch_sync;
