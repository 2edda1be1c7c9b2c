// Artwork images: JPEG, PNG and WebP files read with a size cap, decoded with libvips and
// stored as JPEG.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvo::scanner {

// The largest image file that is read (bytes) and the most pixels one may decode to.
inline constexpr int64_t maxImageBytes = int64_t(50) << 20;
inline constexpr int64_t maxImagePixels = int64_t(100) * 1000 * 1000;

// Reads a whole regular file of at most limit bytes (NFO and image files beside the media).
base::Result<std::string> readCapped(std::string_view path, int64_t limit);

// Starts libvips once for the process (safe from any thread); later calls answer the outcome
// of the first.
base::Result<void> InitImages();

// Places the image src at dst as a JPEG: a JPEG byte for byte, a PNG or WebP decoded and
// encoded at quality 90. Anything else, or a file past the caps, fails with "decode <name>: ...".
// dst's folder is made when missing; dst is replaced whole by rename.
base::Result<void> writeImageAtomic(std::string_view src, std::string_view dst);

}  // namespace orvo::scanner
