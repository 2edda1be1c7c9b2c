/*
 * Sorts picture sizes into line counts, scales pictures into 16:9 boxes and maps line counts to
 * H.264 levels and back to height caps. The functions share no mutable state; the lookup table and
 * the frame-rate threshold are constants. Scaling builds its box from a height and compares ratios
 * in 64-bit integers, so no floating-point rounding enters the sizes.
 */
#include "decision/picture.h"

#include <charconv>
#include <cstdint>

namespace orvo::decision {

namespace {

// The search takes the first box that fits, so the entries must keep growing in both width and
// height.
constexpr std::array<ResolutionBox, 12> boxes = {{{256, 144, 144},
                                                  {426, 240, 240},
                                                  {640, 360, 360},
                                                  {682, 384, 384},
                                                  {720, 404, 404},
                                                  {854, 480, 480},
                                                  {960, 544, 540},
                                                  {1024, 576, 576},
                                                  {1280, 962, 720},
                                                  {2560, 1440, 1080},
                                                  {4096, 3072, 2160},
                                                  {8192, 6144, 4320}}};

// Frame rates above this need the higher level of a line count.
constexpr double HighFrameRate = 35.0;

// Clearing the lowest bit rounds an odd value down: 853 becomes 852.
int even(int64_t v) { return int(v & ~int64_t(1)); }

int digits(std::string_view s) {
  // from_chars leaves v untouched when the text starts with no digit, so such text counts as 0.
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

std::array<ResolutionBox, 12> ResolutionBoxes() { return boxes; }

int resolutionLines(int width, int height) {
  if (width <= 0) return height;
  // Both sides must fit: 1920 × 800 is too wide for the 1280 box and so counts as 1080 lines.
  for (const ResolutionBox& b : boxes)
    if (width <= b.MaxWidth && height <= b.MaxHeight) return b.Lines;
  return height;
}

Size boxFor(int height) { return {even(int64_t(height) * 16 / 9), even(height)}; }

bool fitsBox(int width, int height, Size box) { return width <= box.Width && height <= box.Height; }

Size targetDims(int width, int height, int maxHeight) {
  if (maxHeight <= 0 || width <= 0 || height <= 0) return {width, height};
  const Size box = boxFor(maxHeight);
  if (fitsBox(width, height, box)) return {width, height};
  const int64_t w = width, h = height, bw = box.Width, bh = box.Height;
  // Cross-multiplied aspect ratios show which side hits the box first. For 1920 × 800 in 1280 ×
  // 720, 800·1280 is below 720·1920, so the width becomes 1280 and the height 533, rounded to 532.
  if (h * bw < bh * w) return {even(bw), even(h * bw / w)};  // the width binds
  return {even(w * bh / h), even(bh)};
}

int levelHeightCap(int maxLevel, double frameRate) {
  const bool fast = frameRate > HighFrameRate;
  // Levels above 50, such as 51 from "5.1", are uncapped, just like an unset level.
  if (maxLevel < 1 || maxLevel > 50) return 0;
  if (maxLevel >= 42) return 1080;
  if (maxLevel >= 40) return fast ? 720 : 1080;
  if (maxLevel >= 31) return fast ? 480 : 720;
  return 480;
}

std::string h264Level(int lines, double frameRate) {
  const bool fast = frameRate > HighFrameRate;
  if (lines > 1080) return "5.1";
  if (lines > 720) return fast ? "4.2" : "4.0";
  if (lines > 480) return fast ? "4.0" : "3.1";
  return "3.0";
}

int levelInt(std::string_view level) {
  auto dot = level.find('.');
  if (dot == std::string_view::npos) return 0;
  return digits(level.substr(0, dot)) * 10 + digits(level.substr(dot + 1));
}

}  // namespace orvo::decision
