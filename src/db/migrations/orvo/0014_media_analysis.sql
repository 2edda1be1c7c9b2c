-- Media analysis: chapters, intro and credits markers, preview sheets and the work ledger.
-- +orvo Up
CREATE TABLE chapters (
  part_id INTEGER NOT NULL REFERENCES parts(id) ON DELETE CASCADE,
  idx INTEGER NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (part_id, idx)
);

CREATE TABLE markers (
  id INTEGER PRIMARY KEY,
  part_id INTEGER NOT NULL REFERENCES parts(id) ON DELETE CASCADE,
  type TEXT NOT NULL CHECK (type IN ('intro', 'credits')),
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  final INTEGER NOT NULL DEFAULT 0,
  source TEXT NOT NULL CHECK (source IN ('chromaprint', 'blackframe', 'chapter', 'manual')),
  version INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX idx_markers_part ON markers(part_id, type);

CREATE TABLE previews (
  part_id INTEGER PRIMARY KEY REFERENCES parts(id) ON DELETE CASCADE,
  interval_ms INTEGER NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  tile_cols INTEGER NOT NULL,
  tile_rows INTEGER NOT NULL,
  count INTEGER NOT NULL,
  generated_at INTEGER NOT NULL
);

CREATE TABLE part_analysis (
  part_id INTEGER NOT NULL REFERENCES parts(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('previews', 'chapters', 'intro', 'credits')),
  version INTEGER NOT NULL,
  params_hash TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL CHECK (status IN ('ok', 'failed', 'skipped')),
  detail TEXT NOT NULL DEFAULT '',
  attempts INTEGER NOT NULL DEFAULT 0,
  done_at INTEGER NOT NULL,
  PRIMARY KEY (part_id, kind)
);
CREATE INDEX idx_part_analysis_kind ON part_analysis(kind, status, done_at);

-- +orvo Down
DROP INDEX idx_part_analysis_kind;
DROP TABLE part_analysis;
DROP TABLE previews;
DROP INDEX idx_markers_part;
DROP TABLE markers;
DROP TABLE chapters;
