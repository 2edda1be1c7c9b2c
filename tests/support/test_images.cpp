/*
 * Makes small image files for tests and reads back the basic facts of a JPEG. EncodedImage fills a
 * zeroed pixel buffer and picks the encoder by file suffix; WriteImage takes that suffix from the
 * path and stores the bytes. ReadJPEGInfo works on its own, from bytes in memory.
 */
#include "test_images.h"

#include <png.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace orvo::testing {

// The suffix must match exactly: ".jpeg" or ".JPG" fits no branch and ends in the exception. With
// 4 channels the zeroed pixels also have zero alpha, so they are transparent.
std::string EncodedImage(std::string_view suffix, int width, int height, int channels) {
  // The cast comes first so that the whole product is computed in size_t rather than int.
  std::vector<uint8_t> black(std::size_t(width) * height * channels);
  const int stride = width * channels;
  std::string out;
  if (suffix == ".jpg") {
    tjhandle h = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    const int format = channels == 1 ? TJPF_GRAY : TJPF_RGB;
    // A null buf with size 0 lets TurboJPEG allocate the output, which is why tjFree releases it.
    if (tjCompress2(h, black.data(), width, stride, height, format, &buf, &size,
                    channels == 1 ? TJSAMP_GRAY : TJSAMP_420, 75, 0) == 0)
      out.assign(reinterpret_cast<const char*>(buf), size);
    tjFree(buf);
    tjDestroy(h);
  } else if (suffix == ".png") {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = png_uint_32(width);
    png.height = png_uint_32(height);
    png.format = channels == 4 ? PNG_FORMAT_RGBA : channels == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // The first call only measures; the second encodes into a buffer of that size.
    if (png_image_write_get_memory_size(png, size, 0, black.data(), stride, nullptr)) {
      out.resize(size);
      if (!png_image_write_to_memory(&png, out.data(), &size, 0, black.data(), stride, nullptr)) out.clear();
      out.resize(size);
    }
  } else if (suffix == ".webp") {
    uint8_t* buf = nullptr;
    const std::size_t size = channels == 4 ? WebPEncodeRGBA(black.data(), width, height, stride, 75, &buf)
                                           : WebPEncodeRGB(black.data(), width, height, stride, 75, &buf);
    out.assign(reinterpret_cast<const char*>(buf), size);
    WebPFree(buf);
  }
  if (out.empty()) throw std::runtime_error("cannot encode a test image as " + std::string(suffix));
  return out;
}

void WriteImage(const std::string& path, int width, int height, int channels) {
  const std::filesystem::path p(path);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << EncodedImage(p.extension().string(), width, height, channels);
}

// Decodes the header alone, so the pixel data is not checked.
JPEGInfo ReadJPEGInfo(std::string_view bytes) {
  tjhandle h = tjInitDecompress();
  JPEGInfo info;
  int subsampling = 0, colourspace = 0;
  // CMYK and YCCK count as 4 channels, grey as 1 and the rest as 3. On failure info is reset,
  // dropping anything partly filled in.
  if (tjDecompressHeader3(h, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &info.width,
                          &info.height, &subsampling, &colourspace) == 0)
    info.channels = colourspace == TJCS_GRAY ? 1 : colourspace == TJCS_CMYK || colourspace == TJCS_YCCK ? 4 : 3;
  else info = {};
  tjDestroy(h);
  return info;
}

}  // namespace orvo::testing
