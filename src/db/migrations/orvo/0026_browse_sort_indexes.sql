-- A library page sorted by year, release date, rating or content rating walks one of these in
-- its exact order, tie-breakers included (the row id closes every index), and stops after the
-- page: without them every live top-level item of the library was sorted for each page. Each
-- key has one index per direction, since the tie-breakers ascend in both. Ascending pages put
-- missing values last by ordering on "column IS NULL" first, which the ascending indexes carry;
-- the descending ones also serve the lookups by library and year or release date that the
-- two-column indexes served.
-- +orvo Up
DROP INDEX idx_items_lib_year;
DROP INDEX idx_items_lib_release;
CREATE INDEX idx_items_lib_year_asc ON items(library_id, year IS NULL, year, sort_title)
  WHERE deleted_at IS NULL AND parent_id IS NULL;
CREATE INDEX idx_items_lib_year_desc ON items(library_id, year DESC, sort_title)
  WHERE deleted_at IS NULL AND parent_id IS NULL;
CREATE INDEX idx_items_lib_release_asc ON items(library_id, release_date IS NULL, release_date, sort_title)
  WHERE deleted_at IS NULL AND parent_id IS NULL;
CREATE INDEX idx_items_lib_release_desc ON items(library_id, release_date DESC, sort_title)
  WHERE deleted_at IS NULL AND parent_id IS NULL;
CREATE INDEX idx_items_lib_rating_asc ON items(library_id, rating IS NULL, rating, sort_title)
  WHERE deleted_at IS NULL AND parent_id IS NULL;
CREATE INDEX idx_items_lib_rating_desc ON items(library_id, rating DESC, sort_title)
  WHERE deleted_at IS NULL AND parent_id IS NULL;
CREATE INDEX idx_items_lib_content_rating_asc ON items(library_id, COALESCE(content_rating, '') = '',
  CASE content_rating WHEN 'G' THEN 10 WHEN 'TV-Y' THEN 11 WHEN 'TV-Y7' THEN 12 WHEN 'TV-G' THEN 13
    WHEN 'PG' THEN 20 WHEN 'TV-PG' THEN 21 WHEN 'PG-13' THEN 30 WHEN 'TV-14' THEN 31
    WHEN 'R' THEN 40 WHEN 'TV-MA' THEN 41 WHEN 'NC-17' THEN 50 ELSE 1000 END,
  content_rating, sort_title)
  WHERE deleted_at IS NULL AND parent_id IS NULL;
CREATE INDEX idx_items_lib_content_rating_desc ON items(library_id, COALESCE(content_rating, '') = '',
  CASE content_rating WHEN 'G' THEN 10 WHEN 'TV-Y' THEN 11 WHEN 'TV-Y7' THEN 12 WHEN 'TV-G' THEN 13
    WHEN 'PG' THEN 20 WHEN 'TV-PG' THEN 21 WHEN 'PG-13' THEN 30 WHEN 'TV-14' THEN 31
    WHEN 'R' THEN 40 WHEN 'TV-MA' THEN 41 WHEN 'NC-17' THEN 50 ELSE 1000 END DESC,
  content_rating DESC, sort_title)
  WHERE deleted_at IS NULL AND parent_id IS NULL;

-- +orvo Down
DROP INDEX idx_items_lib_content_rating_desc;
DROP INDEX idx_items_lib_content_rating_asc;
DROP INDEX idx_items_lib_rating_desc;
DROP INDEX idx_items_lib_rating_asc;
DROP INDEX idx_items_lib_release_desc;
DROP INDEX idx_items_lib_release_asc;
DROP INDEX idx_items_lib_year_desc;
DROP INDEX idx_items_lib_year_asc;
CREATE INDEX idx_items_lib_release ON items(library_id, release_date) WHERE deleted_at IS NULL AND parent_id IS NULL;
CREATE INDEX idx_items_lib_year ON items(library_id, year) WHERE deleted_at IS NULL AND parent_id IS NULL;
