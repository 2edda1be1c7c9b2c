/*
 * Tells a subtitle file's encoding from its first bytes: a byte-order mark decides, else whether
 * they are valid UTF-8, and the answer is then reduced to what ffmpeg must be told.
 */
#include "transcode/sub_charenc.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/text.h"

namespace orvo::transcode {

namespace {

constexpr std::size_t kSniffBytes = 512 * 1024;

}  // namespace

std::string DetectSubCharenc(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string buf(kSniffBytes, '\0');
  ssize_t got = ::read(fd, buf.data(), buf.size());
  ::close(fd);
  if (got < 0) return "";
  buf.resize(std::size_t(got));
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(buf[i]); };
  if (buf.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) return "";
  if (buf.size() >= 2 && at(0) == 0xFF && at(1) == 0xFE) return "UTF-16LE";
  if (buf.size() >= 2 && at(0) == 0xFE && at(1) == 0xFF) return "UTF-16BE";
  // A full buffer loses its last character, whole or cut: up to three continuation bytes, then the
  // lead byte. One ending in E2 82 drops both; left in, they would make a valid UTF-8 file count
  // as cp1252.
  if (buf.size() == kSniffBytes) {
    // The read may have cut the last character.
    for (int k = 0; k < 3 && !buf.empty() && (at(buf.size() - 1) & 0xC0) == 0x80; ++k) buf.pop_back();
    if (!buf.empty() && at(buf.size() - 1) >= 0xC0) buf.pop_back();
  }
  return base::ValidUTF8(buf) ? "" : "cp1252";
}

std::string charencForFFmpeg(std::string_view detected) {
  return detected.starts_with("UTF-16") ? std::string() : std::string(detected);
}

}  // namespace orvo::transcode
