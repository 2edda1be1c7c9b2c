#include "imaging/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

using namespace orvo::imaging;

namespace {

// Hard edges every few samples with noise between them, the same on every run.
Pixels pattern(int width, int height, int channels) {
  Pixels p;
  p.width = width;
  p.height = height;
  p.channels = channels;
  p.narrow.resize(p.Samples());
  uint32_t seed = 12345;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c) {
        seed = seed * 1103515245 + 12345;
        uint8_t v = (x / 3 + y / 5 + c) % 2 ? 230 : 20;
        if ((seed >> 16) % 7 == 0) v = uint8_t(seed >> 24);
        p.narrow[(std::size_t(y) * width + x) * channels + c] = v;
      }
  return p;
}

uint64_t fnv1a(const std::vector<uint8_t>& bytes) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

// The scaled samples are those libvips' resize (cubic kernel, default settings) gave for the same
// pattern, recorded as hashes: boxes before the kernel, near-1 factors, alpha and grey, and
// sizes where kernel positions fall between two 64ths (rows with and without a box, columns).
TEST(Resample, ScalesAsLibvipsDid) {
  struct Case {
    int width, height, channels, toWidth, toHeight;
    uint64_t hash;
  };
  const Case cases[] = {
      {301, 207, 3, 37, 25, 0x44835b50b3504328ull},   {301, 207, 3, 150, 103, 0xb95e9019689c2a8eull},
      {301, 207, 3, 299, 205, 0xa6eefac9897ff901ull}, {97, 131, 4, 40, 54, 0x83d1cf64f87f0a11ull},
      {640, 400, 1, 321, 200, 0x57f86d85fecffe30ull}, {1200, 90, 3, 100, 7, 0xd47b0148f1cf4e5eull},
      {50, 1503, 3, 50, 960, 0xcc1c878e14207f48ull},  {60, 1503, 1, 60, 192, 0xa1ba23eb17202d59ull},
      {40, 719, 3, 40, 320, 0xee2264a6491dd715ull},   {1001, 30, 3, 320, 9, 0x8746452130c658ceull},
  };
  for (const auto& c : cases) {
    Pixels out = scaledDown(pattern(c.width, c.height, c.channels), c.toWidth, c.toHeight);
    ASSERT_EQ(out.width, c.toWidth);
    ASSERT_EQ(out.height, c.toHeight);
    ASSERT_EQ(out.channels, c.channels);
    EXPECT_EQ(fnv1a(out.narrow), c.hash) << c.width << "x" << c.height << " to " << c.toWidth << "x" << c.toHeight;
  }
}

TEST(Resample, AFlatImageStaysFlat) {
  for (int width : {1, 7, 33, 100, 250, 499}) {
    Pixels flat{500, 300, 3, false, std::vector<uint8_t>(500 * 300 * 3, 77), {}};
    Pixels out = scaledDown(flat, width, std::max(1, 300 * width / 500));
    for (uint8_t v : out.narrow) ASSERT_EQ(v, 77) << width;
  }
}

}  // namespace
