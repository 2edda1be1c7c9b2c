// Picture sizes of a transcode: resolution lines, the 16:9 box of a height, scaled target sizes
// and the H.264 levels that go with them.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace orvo::decision {

// A picture of at most MaxWidth × MaxHeight counts as Lines lines ("1080p" for up to 2560 × 1440).
struct ResolutionBox {
  int MaxWidth = 0;
  int MaxHeight = 0;
  int Lines = 0;
};

// The twelve boxes from 144 to 4320 lines, smallest first; a picture belongs to the first it fits.
std::array<ResolutionBox, 12> ResolutionBoxes();
// The lines of the first box that holds the picture; the height itself when none does or the
// width is unknown.
int resolutionLines(int width, int height);

struct Size {
  int Width = 0;
  int Height = 0;

  bool operator==(const Size&) const = default;
};

// The 16:9 box of a height, both sides even.
Size boxFor(int height);
bool fitsBox(int width, int height, Size box);
// The picture scaled down to fit the box of maxHeight, keeping its aspect, both sides even;
// unchanged when it fits or a size is not above 0.
Size targetDims(int width, int height, int maxHeight);

// The height an encoder level (times ten) allows at a frame rate; 0 for no cap.
int levelHeightCap(int maxLevel, double frameRate);
// The H.264 level for a number of lines at a frame rate: "3.0", "3.1", "4.0", "4.2" or "5.1".
std::string h264Level(int lines, double frameRate);
// "4.2" -> 42; 0 for a text without ".".
int levelInt(std::string_view level);

}  // namespace orvo::decision
