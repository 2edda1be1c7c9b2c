-- Duration and summary of each maintenance task's last run.
-- +orvo Up
ALTER TABLE tasks_state ADD COLUMN last_duration_ms INTEGER;
ALTER TABLE tasks_state ADD COLUMN last_detail TEXT;

-- +orvo Down
ALTER TABLE tasks_state DROP COLUMN last_detail;
ALTER TABLE tasks_state DROP COLUMN last_duration_ms;
