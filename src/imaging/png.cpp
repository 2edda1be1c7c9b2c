// PNG through libpng.
#include <png.h>

#include <fmt/format.h>

#include <bit>
#include <csetjmp>
#include <cstring>

#include "imaging/codecs.h"

namespace orvo::imaging {

namespace {

// What libpng reads from, and the message of its first error.
struct Source {
  std::string_view bytes;
  std::size_t at = 0;
  std::string error;
};

void readBytes(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<Source*>(png_get_io_ptr(png));
  if (src->bytes.size() - src->at < n) png_error(png, "Read Error: file is cut short");
  std::memcpy(out, src->bytes.data() + src->at, n);
  src->at += n;
}

[[noreturn]] void onError(png_structp png, png_const_charp message) {
  static_cast<Source*>(png_get_error_ptr(png))->error = fmt::format("PNG: {}", message);
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

// libpng's errors jump back to the setjmp of these two, which therefore hold no C++ objects.

// Reads the header and sets the transformations: palettes and low-bit grey expand to 8 bits, a
// transparent colour becomes alpha, 16-bit samples come in host order.
bool readHeader(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  png_set_expand(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (std::endian::native == std::endian::little && png_get_bit_depth(png, info) == 16) png_set_swap(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return true;
}

bool readRows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  return true;
}

// The samples of an image whose header is read.
base::Result<Pixels> readPixels(png_structp png, png_infop info, Source& src) {
  Pixels img;
  img.width = int(png_get_image_width(png, info));
  img.height = int(png_get_image_height(png, info));
  if (auto r = checkPixelCount(img.width, img.height); !r) return base::Fail(r.error());
  img.channels = png_get_channels(png, info);
  unsigned char* base = nullptr;
  if (png_get_bit_depth(png, info) == 16) {
    img.wide.resize(img.Samples());
    base = reinterpret_cast<unsigned char*>(img.wide.data());
  } else {
    img.narrow.resize(img.Samples());
    base = img.narrow.data();
  }
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  std::vector<png_bytep> rows(std::size_t(img.height));
  for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = base + y * rowBytes;
  if (!readRows(png, rows.data())) return base::Fail(src.error);
  return img;
}

}  // namespace

base::Result<Pixels> decodePNG(std::string_view bytes) {
  Source src{bytes, 0, {}};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, onError, onWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return base::Fail("PNG: out of memory");
  }
  png_set_read_fn(png, &src, readBytes);
  auto img = readHeader(png, info) ? readPixels(png, info, src) : base::Fail(src.error);
  png_destroy_read_struct(&png, &info, nullptr);
  return img;
}

}  // namespace orvo::imaging
