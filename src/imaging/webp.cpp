// WebP through libwebp.
#include <webp/decode.h>

#include <fmt/format.h>

#include "imaging/codecs.h"

namespace orvo::imaging {

namespace {

std::string_view reason(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "suspended";
    case VP8_STATUS_USER_ABORT: return "aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
    case VP8_STATUS_OK: break;
  }
  return "ok";
}

base::Error failure(VP8StatusCode status) { return base::Error(fmt::format("WebP: {}", reason(status))); }

}  // namespace

base::Result<Pixels> decodeWebP(std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  WebPDecoderConfig config;
  // False when the header compiled against and the linked library differ in ABI.
  if (!WebPInitDecoderConfig(&config)) return base::Fail("WebP: library version mismatch");
  // Fills config.input from the header alone, so the size is known and checked before the samples
  // are allocated.
  if (auto status = WebPGetFeatures(data, bytes.size(), &config.input); status != VP8_STATUS_OK)
    return base::Fail(failure(status));
  Pixels img;
  img.width = config.input.width;
  img.height = config.input.height;
  if (auto r = checkPixelCount(img.width, img.height); !r) return base::Fail(r.error());
  img.channels = config.input.has_alpha ? 4 : 3;
  img.narrow.resize(img.Samples());
  // libwebp decodes straight into the image's samples.
  config.output.colorspace = config.input.has_alpha ? MODE_RGBA : MODE_RGB;
  // The buffer stays the vector's: libwebp writes into it without owning it, so narrow must not be
  // resized until decoding ends.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = img.narrow.data();
  // Bytes per row with no padding, as Samples() counts them: 100 pixels with alpha take 400.
  config.output.u.RGBA.stride = img.width * img.channels;
  config.output.u.RGBA.size = img.narrow.size();
  if (auto status = WebPDecode(data, bytes.size(), &config); status != VP8_STATUS_OK) {
    WebPFreeDecBuffer(&config.output);
    return base::Fail(failure(status));
  }
  // Frees only what libwebp allocated itself; the external samples stay with img.
  WebPFreeDecBuffer(&config.output);
  return img;
}

}  // namespace orvo::imaging
