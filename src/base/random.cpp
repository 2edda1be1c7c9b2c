/*
 * Fills strings with bytes from getrandom and shapes sixteen of them into UUID text.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

#include "base/files.h"

namespace orvo::base {

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from done.
  while (done < n) {
    ssize_t got = ::getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(Error("getrandom: " + ErrnoText(errno), nullptr, errno));
    }
    done += std::size_t(got);
  }
  return out;
}

Result<std::string> NewUUID() {
  auto raw = RandomBytes(16);
  if (!raw) return Fail(raw.error());
  std::string& b = *raw;
  // Only the high half is replaced: 0xAB becomes 0x4B.
  b[6] = char((uint8_t(b[6]) & 0x0F) | 0x40);  // version 4
  b[8] = char((uint8_t(b[8]) & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before these bytes give groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[uint8_t(b[i]) >> 4];
    out += hex[uint8_t(b[i]) & 0xF];
  }
  return out;
}

}  // namespace orvo::base
