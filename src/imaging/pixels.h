// Decoded images as the imaging package passes them between its decoders, the resampler and
// the JPEG encoder.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"

namespace orvo::imaging {

// An image's samples, rows top to bottom, channels interleaved: grey, grey + alpha, RGB, RGB +
// alpha, or CMYK. 16-bit PNGs keep their depth (in wide) until narrowed; everything else is
// 8 bits (in narrow).
struct Pixels {
  int width = 0;
  int height = 0;
  int channels = 3;
  bool cmyk = false;
  std::vector<uint8_t> narrow;
  std::vector<uint16_t> wide;

  bool HasAlpha() const { return !cmyk && (channels == 2 || channels == 4); }
  bool IsWide() const { return !wide.empty(); }
  std::size_t Samples() const { return std::size_t(width) * height * channels; }
};

// Fails for an image of more than maxImagePixels, naming its size.
base::Result<void> checkPixelCount(int width, int height);

// The image without its alpha channel, each sample multiplied by its alpha (composited onto
// black) and truncated.
void Flatten(Pixels& img);

// 16-bit samples taken to 8 bits by their high byte.
void narrowDepth(Pixels& img);

}  // namespace orvo::imaging
