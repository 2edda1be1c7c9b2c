/*
 * Bounds the size of decoded images and reduces their samples to the 8-bit, alpha-free form the
 * JPEG encoder takes.
 */
#include "imaging/pixels.h"

#include <fmt/format.h>

#include <cstddef>

#include "imaging/images.h"

namespace orvo::imaging {

namespace {

// Works in place from the front: the write index never passes the read index, and alpha is read
// before its pixel is written. At 8 bits, 200 with alpha 128 gives 200 * 128 / 255 = 100.
template <typename Sample>
void dropAlpha(std::vector<Sample>& px, std::size_t pixels, int channels, uint64_t maxAlpha) {
  const int colours = channels - 1;
  for (std::size_t p = 0; p < pixels; ++p) {
    const uint64_t alpha = px[p * channels + colours];
    for (int c = 0; c < colours; ++c) px[p * colours + c] = Sample(px[p * channels + c] * alpha / maxAlpha);
  }
  px.resize(pixels * colours);
}

}  // namespace

base::Result<void> checkPixelCount(int width, int height) {
  if (int64_t(width) * height > maxImagePixels)
    return base::Fail(fmt::format("{}x{} pixels is more than the limit of {}", width, height, maxImagePixels));
  return {};
}

void Flatten(Pixels& img) {
  if (!img.HasAlpha()) return;
  const std::size_t pixels = std::size_t(img.width) * img.height;
  if (img.IsWide()) dropAlpha(img.wide, pixels, img.channels, 65535);
  else dropAlpha(img.narrow, pixels, img.channels, 255);
  --img.channels;
}

void narrowDepth(Pixels& img) {
  if (!img.IsWide()) return;
  img.narrow.resize(img.wide.size());
  for (std::size_t i = 0; i < img.wide.size(); ++i) img.narrow[i] = uint8_t(img.wide[i] >> 8);
  // Emptied last, since the loop reads it; from here IsWide is false.
  img.wide = {};
}

}  // namespace orvo::imaging
