-- The recently-added hub ranks items by their newest live episode two levels below, else by
-- their own time added. Items now keep that episode time (episodes_added_at), so the items that
-- have one come from this index in its order, the rest from the index by time added, instead of
-- computing the key of every item with children.
-- +orvo Up
CREATE INDEX idx_items_top_episodes_added ON items(episodes_added_at)
  WHERE deleted_at IS NULL AND parent_id IS NULL AND episodes_added_at IS NOT NULL;

-- +orvo Down
DROP INDEX idx_items_top_episodes_added;
