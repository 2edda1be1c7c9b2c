// Analysis results of a part: chapters, skip markers, preview manifests and the work ledger.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvo::store {

// One container chapter of a part.
struct ChapterRow {
  int Idx = 0;  // container order from 0
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  std::string Title;  // "" when the chapter has none
};

// One intro or credits span of a part.
struct MarkerRow {
  int64_t ID = 0;
  int64_t PartID = 0;
  std::string Type;  // "intro" or "credits"
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  bool Final = false;  // credits: the last credits span of the part
  std::string Source;  // "chromaprint", "blackframe", "chapter" or "manual" (never replaced by a detector)
  int Version = 0;
  int64_t CreatedAt = 0;
};

// The first and the final credits span of the part chosen for an item.
struct CreditsMarkers {
  std::optional<MarkerRow> First;
  std::optional<MarkerRow> Final;
};

// The scrubbing-thumbnail manifest of a part: thumbnail k lies in sheet k / (TileCols × TileRows)
// at cell k % (TileCols × TileRows).
struct PreviewsRow {
  int64_t PartID = 0;
  int IntervalMs = 0;
  int Width = 0;
  int Height = 0;
  int TileCols = 0;
  int TileRows = 0;
  int Count = 0;  // thumbnails, not sheets
  int64_t GeneratedAt = 0;
};

// One ledger row: the last outcome of one kind of analysis on one part.
struct PartAnalysisRow {
  int64_t PartID = 0;
  std::string Kind;  // "previews", "chapters", "intro" or "credits"
  int Version = 0;
  std::string ParamsHash;
  std::string Status;  // "ok", "failed" or "skipped"
  std::string Detail;
  int Attempts = 0;  // consecutive failures
  int64_t DoneAt = 0;
};

}  // namespace orvo::store
