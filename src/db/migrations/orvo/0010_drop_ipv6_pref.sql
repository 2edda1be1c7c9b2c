-- The IPv6 switch is gone.
-- +orvo Up
DELETE FROM cloud_state WHERE key = 'pref:ipv6Enabled';

-- +orvo Down
-- Nothing to restore.
