// JPEG through libturbojpeg.
#include <turbojpeg.h>

#include <fmt/format.h>

#include <memory>

#include "imaging/codecs.h"

namespace orvo::imaging {

namespace {

// unique_ptr calls this only for a non-null handle, so a failed init never reaches tjDestroy, and
// every return path frees the handle.
struct HandleCloser {
  void operator()(void* h) const { tjDestroy(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Copies the handle's last message into the error, so it must run while the handle is still alive.
base::Error failure(tjhandle h) { return base::Error(fmt::format("JPEG: {}", tjGetErrorStr2(h))); }

// The message libjpeg gives when the data ends before the image does.
constexpr std::string_view truncated = "Premature end of JPEG file";

// The encoder's JFIF segment, which a stored image goes without.
void dropJFIF(std::string& jpeg) {
  // The segment, when present, follows the two-byte start marker; data without one there is left
  // as it is.
  if (jpeg.size() < 6 || jpeg.compare(2, 2, "\xFF\xE0") != 0) return;
  // The big-endian length counts its own two bytes but not the marker's: 00 10 gives 16, and 18
  // bytes go.
  const std::size_t length = (std::size_t(uint8_t(jpeg[4])) << 8) | uint8_t(jpeg[5]);
  jpeg.erase(2, 2 + length);
}

}  // namespace

base::Result<Pixels> decodeJPEG(std::string_view bytes) {
  Handle h(tjInitDecompress());
  if (!h) return base::Fail(fmt::format("JPEG: {}", tjGetErrorStr2(nullptr)));
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  Pixels img;
  int subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(h.get(), data, bytes.size(), &img.width, &img.height, &subsampling, &colourspace) != 0)
    return base::Fail(failure(h.get()));
  if (auto r = checkPixelCount(img.width, img.height); !r) return base::Fail(r.error());
  int format = TJPF_RGB;
  if (colourspace == TJCS_GRAY) {
    img.channels = 1;
    format = TJPF_GRAY;
  } else if (colourspace == TJCS_CMYK || colourspace == TJCS_YCCK) {
    img.channels = 4;
    // Keeps HasAlpha from taking the fourth channel for alpha.
    img.cmyk = true;
    format = TJPF_CMYK;
  }
  img.narrow.resize(img.Samples());
  if (tjDecompress2(h.get(), data, bytes.size(), img.narrow.data(), img.width, 0, img.height, format,
                    TJFLAG_ACCURATEDCT) != 0) {
    // Warnings come back as failures too, with every pixel decoded; only a cut file fails.
    if (tjGetErrorCode(h.get()) != TJERR_WARNING || std::string_view(tjGetErrorStr2(h.get())) == truncated)
      return base::Fail(failure(h.get()));
  }
  return img;
}

// Reads only narrow, so 16-bit samples must be narrowed and alpha flattened first.
base::Result<std::string> encodeJPEG(const Pixels& img, int quality) {
  Handle h(tjInitCompress());
  if (!h) return base::Fail(fmt::format("JPEG: {}", tjGetErrorStr2(nullptr)));
  int format = img.channels == 1 ? TJPF_GRAY : img.cmyk ? TJPF_CMYK : TJPF_RGB;
  // Colour keeps full resolution from quality 90 up; a scaled copy at 85 gets 4:2:0 unless it is
  // CMYK.
  int subsampling = img.channels == 1 ? TJSAMP_GRAY : quality >= 90 || img.cmyk ? TJSAMP_444 : TJSAMP_420;
  // A null buffer makes tjCompress2 allocate one, which tjFree must release on both paths.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (tjCompress2(h.get(), img.narrow.data(), img.width, 0, img.height, format, &buf, &size, subsampling, quality,
                  TJFLAG_ACCURATEDCT) != 0) {
    tjFree(buf);
    return base::Fail(failure(h.get()));
  }
  std::string out(reinterpret_cast<const char*>(buf), size);
  tjFree(buf);
  dropJFIF(out);
  return out;
}

}  // namespace orvo::imaging
