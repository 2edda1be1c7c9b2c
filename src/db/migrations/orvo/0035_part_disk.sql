-- Which disk a part's file lay on, by what its file system says of itself (its UUID, else its
-- own file-system id, else the mount table's type and source, with the mount's root inside it),
-- and the folder relative to where that disk was mounted. The kernel's device number belongs to
-- the slot a disk is plugged into, and another disk in that slot gets it too. NULL until the
-- next scan that finds the part's disk present; such parts keep the device-number rule.
-- +orvo Up
ALTER TABLE parts ADD COLUMN disk TEXT;
ALTER TABLE parts ADD COLUMN disk_dir TEXT;

-- +orvo Down
ALTER TABLE parts DROP COLUMN disk_dir;
ALTER TABLE parts DROP COLUMN disk;
