/*
 * Checks an artwork file and stores it as a JPEG. writeImageAtomic runs the steps in order:
 * libvips is started, the file is read under the byte cap, its format is told from its leading
 * bytes rather than its name, and storedBytes lets libvips judge it. What libvips throws becomes a
 * failed result there, and dst is untouched until all these steps succeed.
 */
#include "scanner/images.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vips/vips8>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"

namespace orvo::scanner {

namespace {

enum class ImageFormat { unknown, jpeg, png, webp };

ImageFormat sniff(std::string_view b) {
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return ImageFormat::jpeg;
  if (b.size() >= 8 && b.substr(0, 8) == "\x89PNG\r\n\x1A\n") return ImageFormat::png;
  // Bytes 4 to 7 hold the RIFF size, which differs between files, so they are skipped.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return ImageFormat::webp;
  return ImageFormat::unknown;
}

}  // namespace

base::Result<std::string> readCapped(std::string_view path, int64_t limit) {
  std::string p(path);
  // Non-blocking, so that a pipe under an image's name cannot hold the scan at open.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", path, base::ErrnoText(errno)));
  struct stat st;
  // Asked of the open descriptor, so the answer is about the very file read below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(fmt::format("{} is no regular file", path));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the read's error is saved first.
      int err = errno;
      ::close(fd);
      return base::Fail(fmt::format("read {}: {}", path, base::ErrnoText(err)));
    }
    if (n == 0) break;
    // Checked before appending, so out never passes limit even if the file grows meanwhile. With a
    // limit of 100000, a first read of 65536 leaves room for exactly 34464 more.
    if (int64_t(out.size()) + n > limit) {
      ::close(fd);
      return base::Fail(fmt::format("file is larger than {} bytes", limit));
    }
    out.append(buf, std::size_t(n));
  }
  ::close(fd);
  return out;
}

namespace {

// A decoded image as JPEG at quality 90; transparency is flattened onto black.
std::string encodeJPEG(vips::VImage img) {
  if (img.has_alpha()) img = img.flatten();
  void* buf = nullptr;
  std::size_t size = 0;
  img.write_to_buffer(".jpg", &buf, &size, vips::VImage::option()->set("Q", 90)->set("strip", true));
  std::string out(static_cast<const char*>(buf), size);
  g_free(buf);
  return out;
}

// The bytes to store for an image file's content: the JPEG itself once its header reads, or
// the PNG or WebP re-encoded. Library errors come back as exceptions of libvips.
std::string storedBytes(ImageFormat format, std::string bytes) {
  // The blob only borrows the memory of bytes, so bytes must stay unchanged while img may still
  // read pixels from it.
  VipsBlob* blob = vips_blob_new(nullptr, bytes.data(), bytes.size());
  auto options = vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_ERROR);
  std::optional<vips::VImage> img;
  try {
    switch (format) {
      case ImageFormat::jpeg: img = vips::VImage::jpegload_buffer(blob, options); break;
      case ImageFormat::png: img = vips::VImage::pngload_buffer(blob, options); break;
      case ImageFormat::webp: img = vips::VImage::webpload_buffer(blob, options); break;
      case ImageFormat::unknown: break;
    }
  } catch (...) {
    vips_area_unref(VIPS_AREA(blob));
    throw;
  }
  vips_area_unref(VIPS_AREA(blob));
  if (!img) throw vips::VError("not a JPEG, PNG or WebP image");
  // The size comes from the header, so an oversized image is refused before encodeJPEG has its
  // pixels decoded. The product needs 64 bits: 50000 x 50000 is 2500000000, too much for a 32-bit
  // int.
  if (int64_t(img->width()) * img->height() > maxImagePixels) {
    throw vips::VError(fmt::format("{}x{} pixels is more than the limit of {}", img->width(), img->height(),
                                   maxImagePixels));
  }
  if (format == ImageFormat::jpeg) return bytes;
  return encodeJPEG(*img);
}

}  // namespace

base::Result<void> InitImages() {
  static std::once_flag once;
  static std::optional<base::Error> failure;
  // A failed start returns normally and so uses up the one call: failure stays set and later calls
  // report it without trying again.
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

base::Result<void> writeImageAtomic(std::string_view src, std::string_view dst) {
  std::string name(base::PathBase(src));
  auto decodeErr = [&](std::string_view why) { return base::Fail(fmt::format("decode {}: {}", name, why)); };
  if (auto r = InitImages(); !r) return decodeErr(r.error().message());
  auto bytes = readCapped(src, maxImageBytes);
  if (!bytes) return decodeErr(bytes.error().message());
  ImageFormat format = sniff(*bytes);
  if (format == ImageFormat::unknown) return decodeErr("not a JPEG, PNG or WebP image");
  std::string out;
  try {
    out = storedBytes(format, std::move(*bytes));
  } catch (const std::exception& e) {
    // The exception keeps its own copy of the text; the library's buffer is emptied so that old
    // text does not join a later error.
    vips_error_clear();
    return decodeErr(base::TrimSpace(e.what()));
  }
  if (auto r = base::MakeDirs(base::PathDir(dst), 0755); !r) return r;
  return base::WriteFileAtomic(std::string(dst), out, 0644);
}

}  // namespace orvo::scanner
