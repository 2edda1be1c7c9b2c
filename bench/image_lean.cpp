// The lean image stack measured beside libvips (bench/image_stack.sh): libturbojpeg, libpng and
// libwebp decode, a separable Catmull-Rom resampler scales, libturbojpeg encodes.
//   bench_image_lean noop                      exits at once (the cost of loading the libraries)
//   bench_image_lean scale IN WIDTH OUT [reps] decodes, scales to WIDTH (height in proportion,
//                                              truncated), flattens any transparency onto black
//                                              and encodes at quality 85, reps times; prints the
//                                              best time and writes the scaled pixels before
//                                              encoding to OUT as a PPM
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
#include <utility>
#include <vector>

namespace {

// An 8-bit image, rows top to bottom, 3 (RGB) or 4 (RGBA) channels interleaved.
struct Image {
  int width = 0;
  int height = 0;
  int channels = 3;
  std::vector<uint8_t> px;
};

bool decode(const std::string& bytes, Image& out) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() >= 3 && std::memcmp(data, "\xFF\xD8\xFF", 3) == 0) {
    tjhandle tj = tjInitDecompress();
    int subsamp = 0, colorspace = 0;
    bool ok = tjDecompressHeader3(tj, data, bytes.size(), &out.width, &out.height, &subsamp, &colorspace) == 0;
    if (ok) {
      out.px.resize(std::size_t(out.width) * out.height * 3);
      ok = tjDecompress2(tj, data, bytes.size(), out.px.data(), out.width, 0, out.height, TJPF_RGB,
                         TJFLAG_ACCURATEDCT) == 0;
    }
    tjDestroy(tj);
    return ok;
  }
  if (bytes.size() >= 8 && std::memcmp(data, "\x89PNG\r\n\x1A\n", 8) == 0) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, data, bytes.size())) return false;
    const bool alpha = png.format & PNG_FORMAT_FLAG_ALPHA;
    png.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    out.width = int(png.width);
    out.height = int(png.height);
    out.channels = alpha ? 4 : 3;
    out.px.resize(PNG_IMAGE_SIZE(png));
    return png_image_finish_read(&png, nullptr, out.px.data(), 0, nullptr) != 0;
  }
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return false;
  out.channels = features.has_alpha ? 4 : 3;
  uint8_t* pixels = features.has_alpha ? WebPDecodeRGBA(data, bytes.size(), &out.width, &out.height)
                                       : WebPDecodeRGB(data, bytes.size(), &out.width, &out.height);
  if (!pixels) return false;
  out.px.assign(pixels, pixels + std::size_t(out.width) * out.height * out.channels);
  WebPFree(pixels);
  return true;
}

// Transparency flattened onto black, as the server does before encoding a JPEG.
Image flattened(const Image& img) {
  if (img.channels == 3) return img;
  Image out{img.width, img.height, 3, std::vector<uint8_t>(std::size_t(img.width) * img.height * 3)};
  for (std::size_t p = 0; p < std::size_t(img.width) * img.height; ++p) {
    const int a = img.px[p * 4 + 3];
    for (int c = 0; c < 3; ++c) out.px[p * 3 + c] = uint8_t(img.px[p * 4 + c] * a / 255);
  }
  return out;
}

// The scaling that reproduces libvips' resize with its cubic kernel and default gap of 2: each
// axis whose factor is 4 or more is first box-averaged by the whole part of half the factor
// (rounded, the last block repeating the edge), then reduced by the remaining factor with the
// Catmull-Rom kernel stretched by it, its output grid centred on the input, positions taken to
// 1/64 pixel; rows first, with 6-bit weights as libvips' Orc vector code has them, then columns
// with weights truncated to 12 bits, each pass rounded to 8 bits. libvips' plain C code (run with
// VIPS_NOVECTOR=1) takes 12-bit weights for the rows too: RowShift = 12 reproduces it bit for
// bit. With 6 bits the output matches libvips' default at most widths; at some, a few rows
// differ where the search for 6-bit weights that sum to one ends without a match and libvips
// settles the remainder otherwise (a 1/64 weight step, up to 5 levels at a sharp edge).
constexpr int RowShift = 6;
constexpr int ColumnShift = 12;
constexpr int SubPositions = 64;
constexpr double BoxGap = 2;

double catmullRom(double x) {
  x = std::fabs(x);
  if (x < 1) return 1.5 * x * x * x - 2.5 * x * x + 1;
  if (x < 2) return -0.5 * x * x * x + 2.5 * x * x - 4 * x + 2;
  return 0;
}

uint8_t fixedToSample(int v, int shift) { return uint8_t(std::clamp((v + (1 << (shift - 1))) >> shift, 0, 255)); }

// Weights (summing to one) in fixed point with `shift` fraction bits. 12 bits truncate each
// weight. Coarser weights are each rounded after scaling by a common factor, searched within
// half a unit per weight of the exact one until they sum to exactly one; what is still
// missing then goes to the largest weight.
void fixedWeights(const std::vector<double>& w, int shift, int* out) {
  const int n = int(w.size());
  if (shift == 12) {
    for (int k = 0; k < n; ++k) out[k] = int(w[std::size_t(k)] * (1 << shift));
    return;
  }
  const double one = 1 << shift;
  double total = 0;
  for (double x : w) total += x;
  const int target = int(std::round(total * one));
  double low = one - n / 2, high = one + n / 2;
  int sum = 0;
  do {
    const double guess = (high + low) / 2;
    sum = 0;
    for (int k = 0; k < n; ++k) sum += out[k] = int(std::round(w[std::size_t(k)] * guess));
    if (sum == target) return;
    (sum < target ? low : high) = guess;
  } while (high - low > 0.01);
  *std::max_element(out, out + n) += target - sum;
}

// One axis from `in` to `out` samples: a box over `box` samples, then the kernel by `factor`.
struct Axis {
  int box = 1;
  int boxed = 0;
  double factor = 1;
  double offset = 0;
};

Axis planAxis(int in, int out) {
  const double factor = 1.0 / (double(out) / in);  // as libvips takes it from the scale
  Axis a;
  a.box = std::max(1, int(std::floor(factor / BoxGap)));
  a.boxed = (in + a.box - 1) / a.box;
  a.factor = factor / a.box;
  a.offset = (double(in) / a.box - out * a.factor) / 2;
  return a;
}

// The kernel of each output sample: `count` weights from input sample first[o], edges repeated
// by the caller.
struct Taps {
  int count = 0;
  std::vector<int> first;
  std::vector<int> weight;
};

Taps taps(const Axis& a, int out, int shift) {
  Taps t;
  t.count = int(std::ceil(4 * a.factor)) + 1;
  t.first.resize(std::size_t(out));
  t.weight.resize(std::size_t(out) * t.count);
  std::vector<double> w(std::size_t(t.count));
  for (int o = 0; o < out; ++o) {
    const double centre = (o + 0.5) * a.factor - 0.5 + a.offset;
    const int whole = int(std::floor(centre));
    const double frac = std::rint((centre - whole) * SubPositions) / SubPositions;
    const int first = whole - t.count / 2 + 1;
    double sum = 0;
    for (int k = 0; k < t.count; ++k) sum += w[std::size_t(k)] = catmullRom((first + k - (whole + frac)) / a.factor);
    t.first[std::size_t(o)] = first;
    for (double& x : w) x /= sum;
    fixedWeights(w, shift, &t.weight[std::size_t(o) * t.count]);
  }
  return t;
}

// Rows (columns) averaged in blocks of `box`, rounded; the last block repeats the edge.
Image boxRows(const Image& in, int box, int rows) {
  const std::size_t rs = std::size_t(in.width) * in.channels;
  Image out{in.width, rows, in.channels, std::vector<uint8_t>(rs * rows)};
  std::vector<int> sum(rs);
  for (int y = 0; y < rows; ++y) {
    std::fill(sum.begin(), sum.end(), 0);
    for (int k = 0; k < box; ++k) {
      const uint8_t* src = &in.px[std::size_t(std::min(y * box + k, in.height - 1)) * rs];
      for (std::size_t i = 0; i < rs; ++i) sum[i] += src[i];
    }
    for (std::size_t i = 0; i < rs; ++i) out.px[std::size_t(y) * rs + i] = uint8_t((sum[i] + box / 2) / box);
  }
  return out;
}

Image boxColumns(const Image& in, int box, int columns) {
  const int ch = in.channels;
  Image out{columns, in.height, ch, std::vector<uint8_t>(std::size_t(columns) * ch * in.height)};
  for (int y = 0; y < in.height; ++y) {
    const uint8_t* src = &in.px[std::size_t(y) * in.width * ch];
    uint8_t* dst = &out.px[std::size_t(y) * columns * ch];
    for (int x = 0; x < columns; ++x)
      for (int c = 0; c < ch; ++c) {
        int sum = 0;
        for (int k = 0; k < box; ++k) sum += src[std::min(x * box + k, in.width - 1) * ch + c];
        dst[x * ch + c] = uint8_t((sum + box / 2) / box);
      }
  }
  return out;
}

Image reduceRows(const Image& in, const Axis& a, int rows) {
  const Taps t = taps(a, rows, RowShift);
  const std::size_t rs = std::size_t(in.width) * in.channels;
  Image out{in.width, rows, in.channels, std::vector<uint8_t>(rs * rows)};
  std::vector<int> acc(rs);
  for (int y = 0; y < rows; ++y) {
    std::fill(acc.begin(), acc.end(), 0);
    for (int k = 0; k < t.count; ++k) {
      const int w = t.weight[std::size_t(y) * t.count + k];
      const uint8_t* src = &in.px[std::size_t(std::clamp(t.first[std::size_t(y)] + k, 0, in.height - 1)) * rs];
      for (std::size_t i = 0; i < rs; ++i) acc[i] += w * src[i];
    }
    for (std::size_t i = 0; i < rs; ++i) out.px[std::size_t(y) * rs + i] = fixedToSample(acc[i], RowShift);
  }
  return out;
}

Image reduceColumns(const Image& in, const Axis& a, int columns) {
  const Taps t = taps(a, columns, ColumnShift);
  const int ch = in.channels;
  std::vector<int> at(t.weight.size());  // sample offset of every tap, edges repeated
  for (int x = 0; x < columns; ++x)
    for (int k = 0; k < t.count; ++k)
      at[std::size_t(x) * t.count + k] = std::clamp(t.first[std::size_t(x)] + k, 0, in.width - 1) * ch;
  Image out{columns, in.height, ch, std::vector<uint8_t>(std::size_t(columns) * ch * in.height)};
  for (int y = 0; y < in.height; ++y) {
    const uint8_t* src = &in.px[std::size_t(y) * in.width * ch];
    uint8_t* dst = &out.px[std::size_t(y) * columns * ch];
    for (int x = 0; x < columns; ++x) {
      const int* w = &t.weight[std::size_t(x) * t.count];
      const int* o = &at[std::size_t(x) * t.count];
      for (int c = 0; c < ch; ++c) {
        int acc = 0;
        for (int k = 0; k < t.count; ++k) acc += w[k] * src[o[k] + c];
        dst[x * ch + c] = fixedToSample(acc, ColumnShift);
      }
    }
  }
  return out;
}

Image scale(Image img, int width, int height) {
  if (height != img.height) {
    const Axis a = planAxis(img.height, height);
    if (a.box > 1) img = boxRows(img, a.box, a.boxed);
    img = reduceRows(img, a, height);
  }
  if (width != img.width) {
    const Axis a = planAxis(img.width, width);
    if (a.box > 1) img = boxColumns(img, a.box, a.boxed);
    img = reduceColumns(img, a, width);
  }
  return img;
}

std::string encode(const Image& img) {
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, img.px.data(), img.width, 0, img.height, TJPF_RGB, &buf, &size, TJSAMP_420, 85, 0);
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
    const int height = std::max(1, int(int64_t(img.height) * width / img.width));
    scaled = flattened(scale(std::move(img), width, height));
    jpegBytes = encode(scaled).size();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::ofstream out(argv[4], std::ios::binary);
  out << "P6\n" << scaled.width << ' ' << scaled.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(scaled.px.data()), std::streamsize(scaled.px.size()));
  std::printf("%.2f ms (best of %d), %dx%d, %zu JPEG bytes\n", best, reps, scaled.width, scaled.height, jpegBytes);
  return 0;
}
