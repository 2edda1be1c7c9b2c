// The image codecs: JPEG (libturbojpeg), PNG (libpng) and WebP (libwebp) decoding, JPEG
// encoding. Each decoder reads the header first and refuses an image of more than
// maxImagePixels before it decodes a pixel.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "imaging/pixels.h"

namespace orvo::imaging {

// The image in any of the three formats, told apart by their first bytes; anything else fails
// with "not a JPEG, PNG or WebP image".
base::Result<Pixels> decodeImage(std::string_view bytes);

// JPEG in grey, colour or CMYK; a truncated file fails, other damage the decoder can pass
// over does not.
base::Result<Pixels> decodeJPEG(std::string_view bytes);

// PNG of any depth and colour type: palettes and low-bit grey expand to 8 bits, a transparent
// colour to an alpha channel, 16-bit samples stay 16 bits. No gamma is applied.
base::Result<Pixels> decodePNG(std::string_view bytes);

// WebP, lossy or lossless, as RGB, or RGB + alpha when the file has alpha.
base::Result<Pixels> decodeWebP(std::string_view bytes);

// The 8-bit image without alpha as a baseline JPEG without metadata: chroma at full resolution
// from quality 90 up, halved both ways below it.
base::Result<std::string> encodeJPEG(const Pixels& img, int quality);

}  // namespace orvo::imaging
