// Encoded pictures for the tests of the image paths, made with the codec libraries themselves.
#pragma once

#include <string>
#include <string_view>

namespace orvo::testing {

// A black picture of width x height encoded as the suffix names it (".jpg", ".png" or
// ".webp"); four channels give it an alpha channel (PNG and WebP).
std::string EncodedImage(std::string_view suffix, int width, int height, int channels = 3);

// The same written to path (folders made), its format following the extension.
void WriteImage(const std::string& path, int width, int height, int channels = 3);

// What a JPEG's header says; all zero when it is not one.
struct JPEGInfo {
  int width = 0;
  int height = 0;
  int channels = 0;
};
JPEGInfo ReadJPEGInfo(std::string_view bytes);

}  // namespace orvo::testing
