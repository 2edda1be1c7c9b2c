// The lean image stack measured beside libvips (bench/image_stack.sh): libturbojpeg, libpng and
// libwebp decode, a separable Catmull-Rom resampler scales, libturbojpeg encodes.
//   bench_image_lean noop                      exits at once (the cost of loading the libraries)
//   bench_image_lean scale IN WIDTH OUT [reps] decodes, scales to WIDTH (height in proportion,
//                                              truncated) and encodes at quality 85, reps times;
//                                              prints the best time and writes the scaled
//                                              pixels before encoding to OUT as a PPM
#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// An 8-bit RGB image, rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
};

bool decode(const std::string& bytes, Image& out) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() >= 3 && std::memcmp(data, "\xFF\xD8\xFF", 3) == 0) {
    tjhandle tj = tjInitDecompress();
    int subsamp = 0, colorspace = 0;
    bool ok = tjDecompressHeader3(tj, data, bytes.size(), &out.width, &out.height, &subsamp, &colorspace) == 0;
    if (ok) {
      out.rgb.resize(std::size_t(out.width) * out.height * 3);
      ok = tjDecompress2(tj, data, bytes.size(), out.rgb.data(), out.width, 0, out.height, TJPF_RGB,
                         TJFLAG_ACCURATEDCT) == 0;
    }
    tjDestroy(tj);
    return ok;
  }
  if (bytes.size() >= 8 && std::memcmp(data, "\x89PNG\r\n\x1A\n", 8) == 0) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, data, bytes.size())) return false;
    png.format = PNG_FORMAT_RGB;
    out.width = int(png.width);
    out.height = int(png.height);
    out.rgb.resize(PNG_IMAGE_SIZE(png));
    return png_image_finish_read(&png, nullptr, out.rgb.data(), 0, nullptr) != 0;
  }
  uint8_t* pixels = WebPDecodeRGB(data, bytes.size(), &out.width, &out.height);
  if (!pixels) return false;
  out.rgb.assign(pixels, pixels + std::size_t(out.width) * out.height * 3);
  WebPFree(pixels);
  return true;
}

double catmullRom(double x) {
  x = std::fabs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

// The taps of each output sample along one axis: the kernel stretched by the scale when
// shrinking (so every input sample counts), edges repeated, weights summing to one.
struct Taps {
  int perSample = 0;
  std::vector<int> first;     // per output sample
  std::vector<float> weight;  // perSample per output sample
};

Taps taps(int in, int out) {
  const double scale = double(in) / out;
  const double stretch = std::max(scale, 1.0);
  const double support = 2 * stretch;
  Taps t;
  t.perSample = int(std::ceil(2 * support)) + 1;
  t.first.resize(std::size_t(out));
  t.weight.assign(std::size_t(out) * t.perSample, 0.f);
  for (int o = 0; o < out; ++o) {
    const double centre = (o + 0.5) * scale - 0.5;
    const int lo = int(std::floor(centre - support)) + 1;
    t.first[std::size_t(o)] = lo;
    double sum = 0;
    std::vector<double> w(std::size_t(t.perSample));
    for (int k = 0; k < t.perSample; ++k) sum += w[std::size_t(k)] = catmullRom((lo + k - centre) / stretch);
    for (int k = 0; k < t.perSample; ++k) t.weight[std::size_t(o) * t.perSample + k] = float(w[std::size_t(k)] / sum);
  }
  return t;
}

Image scale(const Image& in, int width, int height) {
  const Taps h = taps(in.width, width), v = taps(in.height, height);
  // Rows first, into floats; then columns, rounded and clamped.
  std::vector<float> mid(std::size_t(in.height) * width * 3);
  for (int y = 0; y < in.height; ++y) {
    const uint8_t* row = &in.rgb[std::size_t(y) * in.width * 3];
    float* dst = &mid[std::size_t(y) * width * 3];
    for (int x = 0; x < width; ++x) {
      float r = 0, g = 0, b = 0;
      const float* w = &h.weight[std::size_t(x) * h.perSample];
      for (int k = 0; k < h.perSample; ++k) {
        const uint8_t* p = row + 3 * std::clamp(h.first[std::size_t(x)] + k, 0, in.width - 1);
        r += w[k] * p[0], g += w[k] * p[1], b += w[k] * p[2];
      }
      dst[3 * x] = r, dst[3 * x + 1] = g, dst[3 * x + 2] = b;
    }
  }
  Image out{width, height, std::vector<uint8_t>(std::size_t(width) * height * 3)};
  std::vector<float> acc(std::size_t(width) * 3);
  for (int y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.f);
    const float* w = &v.weight[std::size_t(y) * v.perSample];
    for (int k = 0; k < v.perSample; ++k) {
      const float* src = &mid[std::size_t(std::clamp(v.first[std::size_t(y)] + k, 0, in.height - 1)) * width * 3];
      for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += w[k] * src[i];
    }
    uint8_t* dst = &out.rgb[std::size_t(y) * width * 3];
    for (std::size_t i = 0; i < acc.size(); ++i) dst[i] = uint8_t(std::clamp(std::lround(acc[i]), 0L, 255L));
  }
  return out;
}

std::string encode(const Image& img) {
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, img.rgb.data(), img.width, 0, img.height, TJPF_RGB, &buf, &size, TJSAMP_420, 85, 0);
  std::string out(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

}  // namespace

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
  Image scaled;
  std::size_t jpegBytes = 0;
  for (int r = 0; r < reps; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    Image img;
    if (!decode(bytes, img)) {
      std::fprintf(stderr, "cannot decode %s\n", argv[2]);
      return 1;
    }
    scaled = scale(img, width, std::max(1, int(int64_t(img.height) * width / img.width)));
    jpegBytes = encode(scaled).size();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::ofstream out(argv[4], std::ios::binary);
  out << "P6\n" << scaled.width << ' ' << scaled.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(scaled.rgb.data()), std::streamsize(scaled.rgb.size()));
  std::printf("%.2f ms (best of %d), %dx%d, %zu JPEG bytes\n", best, reps, scaled.width, scaled.height, jpegBytes);
  return 0;
}
