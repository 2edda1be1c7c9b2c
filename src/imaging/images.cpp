#include "imaging/images.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vips/vips8>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"

namespace orvo::imaging {

namespace {

enum class ImageFormat { unknown, jpeg, png, webp };

ImageFormat sniff(std::string_view b) {
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return ImageFormat::jpeg;
  if (b.size() >= 8 && b.substr(0, 8) == "\x89PNG\r\n\x1A\n") return ImageFormat::png;
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return ImageFormat::webp;
  return ImageFormat::unknown;
}

// A decoded image as JPEG at a quality; transparency is flattened onto black.
std::string encodeJPEG(vips::VImage img, int quality = 90) {
  if (img.has_alpha()) img = img.flatten();
  void* buf = nullptr;
  std::size_t size = 0;
  img.write_to_buffer(".jpg", &buf, &size, vips::VImage::option()->set("Q", quality)->set("strip", true));
  std::string out(static_cast<const char*>(buf), size);
  g_free(buf);
  return out;
}

// The decoded image, within the pixel cap. Library errors come back as exceptions of libvips.
vips::VImage decode(ImageFormat format, const std::string& bytes) {
  VipsBlob* blob = vips_blob_new(nullptr, bytes.data(), bytes.size());
  auto options = vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_ERROR);
  std::optional<vips::VImage> img;
  try {
    switch (format) {
      case ImageFormat::jpeg:
        img = vips::VImage::jpegload_buffer(blob, options);
        break;
      case ImageFormat::png:
        img = vips::VImage::pngload_buffer(blob, options);
        break;
      case ImageFormat::webp:
        img = vips::VImage::webpload_buffer(blob, options);
        break;
      case ImageFormat::unknown:
        break;
    }
  } catch (...) {
    vips_area_unref(VIPS_AREA(blob));
    throw;
  }
  vips_area_unref(VIPS_AREA(blob));
  if (!img) throw vips::VError("not a JPEG, PNG or WebP image");
  if (int64_t(img->width()) * img->height() > maxImagePixels) {
    throw vips::VError(
        fmt::format("{}x{} pixels is more than the limit of {}", img->width(), img->height(), maxImagePixels));
  }
  return *img;
}

// The bytes to store for an image's content.
std::string storedBytes(ImageFormat format, std::string bytes) {
  vips::VImage img = decode(format, bytes);
  if (format == ImageFormat::jpeg) return bytes;
  return encodeJPEG(img);
}

}  // namespace

base::Result<void> InitImages() {
  static std::once_flag once;
  static std::optional<base::Error> failure;
  std::call_once(once, [] {
    if (VIPS_INIT("orvo-server") != 0) {
      failure = base::Error(fmt::format("libvips: {}", vips_error_buffer()));
      vips_error_clear();
      return;
    }
    // Every image is read once; a cache of operations would only hold memory.
    vips_cache_set_max(0);
  });
  if (failure) return base::Fail(*failure);
  return {};
}

base::Result<std::string> storedJPEG(std::string bytes) {
  if (auto r = InitImages(); !r) return base::Fail(r.error());
  ImageFormat format = sniff(bytes);
  if (format == ImageFormat::unknown) return base::Fail("not a JPEG, PNG or WebP image");
  try {
    return storedBytes(format, std::move(bytes));
  } catch (const std::exception& e) {
    vips_error_clear();
    return base::Fail(std::string(base::TrimSpace(e.what())));
  }
}

namespace {

// Writes the JPEG bytes at dst by rename, making dst's folder (0755 whatever the umask) first.
base::Result<void> place(const std::string& jpeg, std::string_view dst) {
  if (auto r = base::MakeDirs(base::PathDir(dst), 0755); !r) return r;
  return base::WriteFileAtomic(std::string(dst), jpeg, 0644);
}

}  // namespace

base::Result<void> writeJPEGAtomic(std::string bytes, std::string_view dst) {
  auto out = storedJPEG(std::move(bytes));
  if (!out) return base::Fail(out.error());
  return place(*out, dst);
}

base::Result<std::optional<std::string>> ScaledJPEG(std::string_view src, int width) {
  if (auto r = InitImages(); !r) return base::Fail(r.error());
  std::string name(base::PathBase(src));
  auto bytes = base::ReadFileCapped(src, maxImageBytes);
  if (!bytes) return base::Fail(bytes.error().wrap("decode " + name));
  ImageFormat format = sniff(*bytes);
  if (format == ImageFormat::unknown) return base::Fail("decode " + name + ": not a JPEG, PNG or WebP image");
  try {
    vips::VImage img = decode(format, *bytes);
    if (width <= 0 || width >= img.width()) return std::nullopt;
    int height = std::max(1, int(int64_t(img.height()) * width / img.width()));
    // libvips' cubic kernel is Catmull-Rom; separate scales give exactly width × height.
    vips::VImage scaled =
        img.resize(double(width) / img.width(), vips::VImage::option()
                                                    ->set("kernel", VIPS_KERNEL_CUBIC)
                                                    ->set("vscale", double(height) / img.height()));
    return encodeJPEG(scaled, ScaledQuality);
  } catch (const std::exception& e) {
    vips_error_clear();
    return base::Fail("scale " + name + ": " + std::string(base::TrimSpace(e.what())));
  }
}

base::Result<void> writeImageAtomic(std::string_view src, std::string_view dst) {
  std::string name(base::PathBase(src));
  auto bytes = base::ReadFileCapped(src, maxImageBytes);
  if (!bytes) return base::Fail(bytes.error().wrap("decode " + name));
  auto out = storedJPEG(std::move(*bytes));
  if (!out) return base::Fail(out.error().wrap("decode " + name));
  return place(*out, dst);
}

}  // namespace orvo::imaging
