// The imaging package's own stack (libturbojpeg, libpng, libwebp and its Catmull-Rom
// resampler) as bench/image_stack.sh measures it beside libvips:
//   bench_image_lean noop                      exits at once (the cost of loading the libraries)
//   bench_image_lean scale IN WIDTH OUT [reps] decodes, scales to WIDTH (height in proportion,
//                                              truncated), flattens any transparency onto black
//                                              and encodes at quality 85, as ScaledJPEG does, reps
//                                              times; prints the best time and writes the scaled
//                                              pixels before encoding to OUT as a PPM (PGM when grey)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "imaging/codecs.h"
#include "imaging/images.h"
#include "imaging/resample.h"

using namespace orvo::imaging;

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "noop") return 0;
  if (argc < 5 || std::string(argv[1]) != "scale") {
    std::fprintf(stderr, "usage: %s noop | scale IN WIDTH OUT [reps]\n", argv[0]);
    return 2;
  }
  std::ifstream f(argv[2], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(f)), {});
  const int width = std::atoi(argv[3]);
  const int reps = argc > 5 ? std::atoi(argv[5]) : 5;
  double best = 1e300;
  Pixels scaled;
  std::size_t jpegBytes = 0;
  for (int r = 0; r < reps; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    auto img = decodeImage(bytes);
    if (!img) {
      std::fprintf(stderr, "%s: %s\n", argv[2], img.error().Message().c_str());
      return 1;
    }
    const int height = std::max(1, int(int64_t(img->height) * width / img->width));
    narrowDepth(*img);
    scaled = scaledDown(std::move(*img), width, height);
    Flatten(scaled);
    auto jpeg = encodeJPEG(scaled, ScaledQuality);
    if (!jpeg) {
      std::fprintf(stderr, "%s: %s\n", argv[2], jpeg.error().Message().c_str());
      return 1;
    }
    jpegBytes = jpeg->size();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::ofstream out(argv[4], std::ios::binary);
  out << (scaled.channels == 1 ? "P5\n" : "P6\n") << scaled.width << ' ' << scaled.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(scaled.narrow.data()), std::streamsize(scaled.narrow.size()));
  std::printf("%.2f ms (best of %d), %dx%d, %zu JPEG bytes\n", best, reps, scaled.width, scaled.height, jpegBytes);
  return 0;
}
