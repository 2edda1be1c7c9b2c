// The scaling follows libvips' resize step by step. Each axis whose factor is 4 or more is first
// averaged in boxes of the whole part of half the factor (the last box repeating the edge),
// then reduced by the remaining factor with the Catmull-Rom kernel stretched by it, its output
// grid centred on the input and kernel positions taken to 1/64 sample. Rows are reduced first,
// with 6-bit weights and a window as libvips' vector code has them; columns with 12-bit weights.
// Each pass rounds to 8 bits.
#include "imaging/resample.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace orvo::imaging {

namespace {

constexpr int SubPositions = 64;
constexpr int RowBits = 6;
constexpr int ColumnBits = 12;
constexpr int RowStrip = 16;
constexpr int RowTile = 128;

double catmullRom(double x) {
  x = std::fabs(x);
  if (x < 1) return 1.5 * x * x * x - 2.5 * x * x + 1;
  if (x < 2) return -0.5 * x * x * x + 2.5 * x * x - 4 * x + 2;
  return 0;
}

uint8_t toSample(int fixed, int bits) { return uint8_t(std::clamp((fixed + (1 << (bits - 1))) >> bits, 0, 255)); }

// How one axis goes from `in` samples to `out`: boxes of `box` samples, then the kernel.
struct Axis {
  int in = 0;
  int out = 0;
  int box = 1;
  int boxed = 0;  // samples after the boxes
  double factor = 1;
  double offset = 0;

  Axis(int in, int out) : in(in), out(out) {
    const double whole = 1.0 / (double(out) / in);  // taken from the scale, as libvips does
    box = std::max(1, int(std::floor(whole / 2)));
    boxed = (in + box - 1) / box;
    factor = whole / box;
    offset = (double(in) / box - out * factor) / 2;
  }
};

// Where each output sample's kernel is centred, in boxed input samples: a whole sample and
// 64ths past it. As in libvips, the position is summed up sample by sample from the start of
// each run of `run` outputs, in coordinates that start `margin` samples before the input, and
// a position that falls halfway between two 64ths goes to the later one; so its rounding,
// which decides between two 64ths at an exact tie, follows libvips'.
struct Position {
  int whole = 0;
  int sixtyFourths = 0;
};

std::vector<Position> positions(const Axis& a, int run, int margin) {
  std::vector<Position> p(std::size_t(a.out));
  for (int start = 0; start < a.out; start += run) {
    double at = margin + (start + 0.5) * a.factor - 0.5 + a.offset;
    for (int o = start; o < std::min(a.out, start + run); ++o, at += a.factor) {
      const int whole = int(at);
      p[std::size_t(o)] = {whole - margin, ((int(at * 2 * SubPositions) & (2 * SubPositions - 1)) + 1) >> 1};
    }
  }
  return p;
}

// The kernel of every output sample: `count` weights from input sample first[o] on (edges
// repeated by the caller), in fixed point.
struct Taps {
  int count = 0;
  std::vector<int> first;
  std::vector<int> weight;
};

// The kernel's weights for taps from `first`, centred at p, summing to one.
std::vector<double> kernel(const Axis& a, Position p, int first, int count) {
  const double at = p.whole + double(p.sixtyFourths) / SubPositions;
  std::vector<double> w(static_cast<std::size_t>(count));
  double sum = 0;
  for (int k = 0; k < count; ++k) sum += w[std::size_t(k)] = catmullRom((first + k - at) / a.factor);
  for (double& x : w) x /= sum;
  return w;
}

// Columns: 12-bit weights, each truncated, over every sample the kernel reaches; positions
// summed along whole rows from the input's own start.
Taps columnTaps(const Axis& a) {
  Taps t;
  t.count = int(std::ceil(4 * a.factor)) + 1;
  t.first.resize(std::size_t(a.out));
  t.weight.resize(std::size_t(a.out) * t.count);
  const auto at = positions(a, a.out, 0);
  for (int o = 0; o < a.out; ++o) {
    const int first = at[std::size_t(o)].whole - t.count / 2 + 1;
    const auto w = kernel(a, at[std::size_t(o)], first, t.count);
    t.first[std::size_t(o)] = first;
    for (int k = 0; k < t.count; ++k)
      t.weight[std::size_t(o) * t.count + k] = int(w[std::size_t(k)] * (1 << ColumnBits));
  }
  return t;
}

// 6-bit weights that sum to exactly one, as libvips' vector code makes them: each weight
// rounded after scaling all by a common factor, which a bisection seeks; when that ends
// without an exact sum, the rest is spread from the first weight on.
void sixBitWeights(const std::vector<double>& w, int* out) {
  const int n = int(w.size());
  const double one = 1 << RowBits;
  double total = 0;
  for (double x : w) total += x;
  const int target = int(std::rint(total * one));
  double low = one - (n + 1) / 2, high = one + (n + 1) / 2;
  int sum = 0;
  do {
    const double guess = (high + low) / 2;
    sum = 0;
    for (int k = 0; k < n; ++k) sum += out[k] = int(std::rint(w[std::size_t(k)] * guess));
    if (sum == target) return;
    (sum < target ? low : high) = guess;
  } while (high - low > 0.01);
  const int each = (target - sum) / n, step = target > sum ? 1 : -1;
  int rest = (target - sum) % n;
  for (int k = 0; k < n; ++k) {
    out[k] += each;
    if (rest != 0) {
      out[k] += step;
      rest -= step;
    }
  }
}

// Rows: 2 x round(2 x factor) + 1 taps centred on the nearest input row, 6-bit weights. libvips
// sums their positions over strips of 16 rows, in coordinates that start a row above the input;
// after a box shrink, over tiles of 128 rows from the input's own start.
Taps rowTaps(const Axis& a) {
  Taps t;
  t.count = 2 * int(std::rint(2 * a.factor)) + 1;
  t.first.resize(std::size_t(a.out));
  t.weight.resize(std::size_t(a.out) * t.count);
  const auto at = a.box > 1 ? positions(a, RowTile, 0) : positions(a, RowStrip, 1);
  for (int o = 0; o < a.out; ++o) {
    const Position p = at[std::size_t(o)];
    const int first = p.whole + (p.sixtyFourths >= SubPositions / 2 ? 1 : 0) - t.count / 2;
    t.first[std::size_t(o)] = first;
    sixBitWeights(kernel(a, p, first, t.count), &t.weight[std::size_t(o) * t.count]);
  }
  return t;
}

// Rows averaged in boxes, rounded; the last box repeats the edge row.
Pixels boxRows(const Pixels& in, const Axis& a) {
  const std::size_t stride = std::size_t(in.width) * in.channels;
  Pixels out{in.width, a.boxed, in.channels, in.cmyk, std::vector<uint8_t>(stride * a.boxed), {}};
  std::vector<int> sum(stride);
  for (int y = 0; y < a.boxed; ++y) {
    std::fill(sum.begin(), sum.end(), 0);
    for (int k = 0; k < a.box; ++k) {
      const uint8_t* src = &in.narrow[std::size_t(std::min(y * a.box + k, in.height - 1)) * stride];
      for (std::size_t i = 0; i < stride; ++i) sum[i] += src[i];
    }
    uint8_t* dst = &out.narrow[std::size_t(y) * stride];
    for (std::size_t i = 0; i < stride; ++i) dst[i] = uint8_t((sum[i] + a.box / 2) / a.box);
  }
  return out;
}

Pixels boxColumns(const Pixels& in, const Axis& a) {
  const int ch = in.channels;
  Pixels out{a.boxed, in.height, ch, in.cmyk, std::vector<uint8_t>(std::size_t(a.boxed) * ch * in.height), {}};
  for (int y = 0; y < in.height; ++y) {
    const uint8_t* src = &in.narrow[std::size_t(y) * in.width * ch];
    uint8_t* dst = &out.narrow[std::size_t(y) * a.boxed * ch];
    for (int x = 0; x < a.boxed; ++x)
      for (int c = 0; c < ch; ++c) {
        int sum = 0;
        for (int k = 0; k < a.box; ++k) sum += src[std::min(x * a.box + k, in.width - 1) * ch + c];
        dst[x * ch + c] = uint8_t((sum + a.box / 2) / a.box);
      }
  }
  return out;
}

Pixels reduceRows(const Pixels& in, const Axis& a) {
  const Taps t = rowTaps(a);
  const std::size_t stride = std::size_t(in.width) * in.channels;
  Pixels out{in.width, a.out, in.channels, in.cmyk, std::vector<uint8_t>(stride * a.out), {}};
  std::vector<int> acc(stride);
  for (int y = 0; y < a.out; ++y) {
    std::fill(acc.begin(), acc.end(), 0);
    for (int k = 0; k < t.count; ++k) {
      const int w = t.weight[std::size_t(y) * t.count + k];
      if (w == 0) continue;
      const int row = std::clamp(t.first[std::size_t(y)] + k, 0, in.height - 1);
      const uint8_t* src = &in.narrow[std::size_t(row) * stride];
      for (std::size_t i = 0; i < stride; ++i) acc[i] += w * src[i];
    }
    uint8_t* dst = &out.narrow[std::size_t(y) * stride];
    for (std::size_t i = 0; i < stride; ++i) dst[i] = toSample(acc[i], RowBits);
  }
  return out;
}

Pixels reduceColumns(const Pixels& in, const Axis& a) {
  const Taps t = columnTaps(a);
  const int ch = in.channels;
  std::vector<int> at(t.weight.size());  // the offset of every tap's sample, edges repeated
  for (int x = 0; x < a.out; ++x)
    for (int k = 0; k < t.count; ++k)
      at[std::size_t(x) * t.count + k] = std::clamp(t.first[std::size_t(x)] + k, 0, in.width - 1) * ch;
  Pixels out{a.out, in.height, ch, in.cmyk, std::vector<uint8_t>(std::size_t(a.out) * ch * in.height), {}};
  for (int y = 0; y < in.height; ++y) {
    const uint8_t* src = &in.narrow[std::size_t(y) * in.width * ch];
    uint8_t* dst = &out.narrow[std::size_t(y) * a.out * ch];
    for (int x = 0; x < a.out; ++x) {
      const int* w = &t.weight[std::size_t(x) * t.count];
      const int* o = &at[std::size_t(x) * t.count];
      for (int c = 0; c < ch; ++c) {
        int acc = 0;
        for (int k = 0; k < t.count; ++k) acc += w[k] * src[o[k] + c];
        dst[x * ch + c] = toSample(acc, ColumnBits);
      }
    }
  }
  return out;
}

}  // namespace

Pixels scaledDown(Pixels img, int width, int height) {
  if (height < img.height) {
    const Axis a(img.height, height);
    if (a.box > 1) img = boxRows(img, a);
    img = reduceRows(img, a);
  }
  if (width < img.width) {
    const Axis a(img.width, width);
    if (a.box > 1) img = boxColumns(img, a);
    img = reduceColumns(img, a);
  }
  return img;
}

}  // namespace orvo::imaging
