-- A user's unplayed count reads the ids of the items the user has watched. The primary key holds
-- every state row of the user, so each row was looked up in the table to see whether it was
-- watched: after a start, with nothing cached, that is hundreds of page reads. This index holds
-- only the watched rows' ids, in id order, and answers alone.
-- +orvo Up
CREATE INDEX idx_user_item_state_watched ON user_item_state(principal_id, item_id) WHERE watched = 1;

-- +orvo Down
DROP INDEX idx_user_item_state_watched;
