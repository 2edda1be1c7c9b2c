// Artwork images: JPEG, PNG and WebP stored as JPEG, whether they come from a file beside the
// media or from a download, and scaled copies of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvo::base {
class FileRule;
}

namespace orvo::imaging {

// The largest image file that is read (bytes) and the most pixels one may decode to.
inline constexpr int64_t maxImageBytes = int64_t(50) << 20;
inline constexpr int64_t maxImagePixels = int64_t(100) * 1000 * 1000;

// The bytes to store for an image: a JPEG byte for byte once it decodes, a PNG or WebP decoded
// and encoded at quality 90. Anything else fails with the reason ("not a JPEG, PNG or WebP
// image", a decoder's message, a pixel count past the cap).
base::Result<std::string> storedJPEG(std::string bytes);

// Places the image bytes at dst as storedJPEG gives them; dst's folder is made when missing and
// dst is replaced whole by rename, so a failure leaves any earlier file as it was.
base::Result<void> writeJPEGAtomic(std::string bytes, std::string_view dst);

// The same for the image file src beside the media, read with the size cap; a file that its rule
// does not admit is refused. Failures to read or decode it read "decode <name>: ...".
base::Result<void> WriteImageAtomic(std::string_view src, std::string_view dst, const base::FileRule& rule);

// The JPEG quality of scaled copies.
inline constexpr int ScaledQuality = 85;

// The image file src (JPEG, PNG or WebP, read with the size cap) scaled down to width pixels,
// its height in proportion (truncated), with the Catmull-Rom kernel, as JPEG at ScaledQuality;
// none when width is not below the image's own (images are never scaled up).
base::Result<std::optional<std::string>> ScaledJPEG(std::string_view src, int width);

}  // namespace orvo::imaging
