-- Which file a part is: the device and inode of the file the probe read, taken from the
-- descriptor it checked, and the real folder that file lay in. A size and a modification time
-- anyone can copy; these only a link to the very file the scan probed shares. NULL until the
-- next scan probes the part (rows recorded before this file get them then).
-- +orvo Up
ALTER TABLE parts ADD COLUMN dev INTEGER;
ALTER TABLE parts ADD COLUMN ino INTEGER;
ALTER TABLE parts ADD COLUMN real_dir TEXT;

-- +orvo Down
ALTER TABLE parts DROP COLUMN real_dir;
ALTER TABLE parts DROP COLUMN ino;
ALTER TABLE parts DROP COLUMN dev;
