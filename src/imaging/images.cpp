/*
 * Turns image files into JPEGs, either at full size for storage or scaled down to a given width.
 * The first bytes choose the decoder, and the whole image is decoded before anything is returned
 * or written, so a file that fails to decode never reaches the destination. Pixels bound for the
 * encoder are first brought to 8 bits without alpha, the form it takes.
 */
#include "imaging/images.h"

#include <algorithm>
#include <string>

#include "base/files.h"
#include "base/library_file.h"
#include "base/paths.h"
#include "imaging/codecs.h"
#include "imaging/resample.h"

namespace orvo::imaging {

namespace {

enum class ImageFormat { unknown, jpeg, png, webp };

ImageFormat sniff(std::string_view b) {
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return ImageFormat::jpeg;
  if (b.size() >= 8 && b.substr(0, 8) == "\x89PNG\r\n\x1A\n") return ImageFormat::png;
  // Bytes 4 to 7 hold the RIFF chunk's size, which varies from file to file, so they are skipped.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return ImageFormat::webp;
  return ImageFormat::unknown;
}

constexpr std::string_view notAnImage = "not a JPEG, PNG or WebP image";

// Writes the JPEG bytes at dst by rename, making dst's folder (owner only, whatever the umask) first.
base::Result<void> place(const std::string& jpeg, std::string_view dst) {
  if (auto r = base::MakeDirs(base::PathDir(dst), base::PrivateDirMode); !r) return r;
  return base::WriteFileAtomic(std::string(dst), jpeg, base::PrivateFileMode);
}

}  // namespace

base::Result<Pixels> decodeImage(std::string_view bytes) {
  switch (sniff(bytes)) {
    case ImageFormat::jpeg: return decodeJPEG(bytes);
    case ImageFormat::png: return decodePNG(bytes);
    case ImageFormat::webp: return decodeWebP(bytes);
    case ImageFormat::unknown: break;
  }
  return base::Fail(std::string(notAnImage));
}

base::Result<std::string> storedJPEG(std::string bytes) {
  auto img = decodeImage(bytes);
  if (!img) return base::Fail(img.error());
  // A JPEG is decoded only to prove that it can be; its own bytes are kept, which avoids a second
  // lossy encoding and leaves its metadata in place.
  if (sniff(bytes) == ImageFormat::jpeg) return bytes;
  Flatten(*img);
  narrowDepth(*img);
  return encodeJPEG(*img, 90);
}

base::Result<void> writeJPEGAtomic(std::string bytes, std::string_view dst) {
  auto out = storedJPEG(std::move(bytes));
  if (!out) return base::Fail(out.error());
  return place(*out, dst);
}

base::Result<std::optional<std::string>> ScaledJPEG(std::string_view src, int width) {
  std::string name(base::PathBase(src));
  auto bytes = base::ReadFileCapped(src, maxImageBytes);
  if (!bytes) return base::Fail(bytes.error().Wrap("decode " + name));
  // Checked ahead of decodeImage so that an unknown format is reported as "decode", while a
  // damaged image is reported as "scale".
  if (sniff(*bytes) == ImageFormat::unknown) return base::Fail("decode " + name + ": " + std::string(notAnImage));
  auto img = decodeImage(*bytes);
  if (!img) return base::Fail(img.error().Wrap("scale " + name));
  // nullopt means there is nothing to shrink: no width was asked for, or the image is already that
  // narrow. It comes after decoding, so a broken image still fails.
  if (width <= 0 || width >= img->width) return std::nullopt;
  // Keeps the proportions, rounding down: 4000x3000 at width 300 gives 3000 * 300 / 4000 = 225. A
  // 10000x10 strip would give 0, hence the minimum of 1. The 64-bit product can't overflow.
  const int height = std::max(1, int(int64_t(img->height) * width / img->width));
  narrowDepth(*img);
  Pixels scaled = scaledDown(std::move(*img), width, height);
  Flatten(scaled);
  auto jpeg = encodeJPEG(scaled, ScaledQuality);
  if (!jpeg) return base::Fail(jpeg.error().Wrap("scale " + name));
  return std::optional(std::move(*jpeg));
}

base::Result<void> WriteImageAtomic(std::string_view src, std::string_view dst, const base::FileRule& rule) {
  std::string name(base::PathBase(src));
  // The source is opened under the caller's rule and read through that same open file, at most
  // maxImageBytes.
  auto file = base::LibraryFile::Open(std::string(src), rule);
  if (!file) return base::Fail(file.error().Wrap("decode " + name));
  auto bytes = file->ReadAll(maxImageBytes);
  if (!bytes) return base::Fail(bytes.error().Wrap("decode " + name));
  auto out = storedJPEG(std::move(*bytes));
  if (!out) return base::Fail(out.error().Wrap("decode " + name));
  return place(*out, dst);
}

}  // namespace orvo::imaging
