/*
 * Turns a fingerprint into a self-describing byte string and back, and keeps it in a file. The
 * backend, content hash and window are written ahead of the points, and decoding compares each
 * with what the caller expects, so a stale file is a miss and not an error. Both directions depend
 * on the same field order and offsets, so a layout change must be made in both.
 */
#include "analysis/fp_cache.h"

#include "base/files.h"
#include "base/paths.h"

namespace orvo::analysis {

namespace {

constexpr std::string_view magic = "OFP1";
// Magic 4, backend 1, hash length 2, window start 8, window length 8 and point count 4.
constexpr std::size_t headerBytes = 27;  // without the content hash

// Shifting out the low byte first gives the same file whatever the machine's byte order.
void putLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Does no bounds check: the caller must have made sure that at + bytes lies inside the text. The
// unsigned char cast stops bytes from 0x80 up from being sign-extended.
uint64_t getLE(std::string_view in, std::size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return v;
}

}  // namespace

std::string encodeFingerprint(analyze::FPBackend backend, std::string_view contentHash, FPWindow w,
                              const std::vector<uint32_t>& points) {
  std::string out(magic);
  out.reserve(headerBytes + contentHash.size() + 4 * points.size());
  putLE(out, static_cast<uint8_t>(backend), 1);
  putLE(out, contentHash.size(), 2);
  out += contentHash;
  putLE(out, static_cast<uint64_t>(w.startMs), 8);
  putLE(out, static_cast<uint64_t>(w.durMs), 8);
  putLE(out, points.size(), 4);
  for (uint32_t p : points) putLE(out, p, 4);
  return out;
}

std::optional<std::vector<uint32_t>> decodeFingerprint(std::string_view bytes, analyze::FPBackend backend,
                                                       std::string_view contentHash, FPWindow w) {
  // Seven bytes are enough to read up to the hash length, which the next size check needs.
  if (bytes.size() < 7 || bytes.substr(0, 4) != magic) return std::nullopt;
  if (getLE(bytes, 4, 1) != static_cast<uint8_t>(backend)) return std::nullopt;
  std::size_t n = getLE(bytes, 5, 2);
  // The size test must come first, since it covers every fixed field read below.
  if (bytes.size() < headerBytes + n || bytes.substr(7, n) != contentHash) return std::nullopt;
  FPWindow stored{static_cast<int64_t>(getLE(bytes, 7 + n, 8)), static_cast<int64_t>(getLE(bytes, 15 + n, 8))};
  if (stored != w) return std::nullopt;
  std::size_t count = getLE(bytes, 23 + n, 4);
  // The exact size rejects both cut-off files and trailing bytes, before the count is used to
  // allocate. A 64-character hash with 100 points needs 27 + 64 + 400 = 491 bytes.
  if (count == 0 || bytes.size() != headerBytes + n + 4 * count) return std::nullopt;
  std::vector<uint32_t> points(count);
  for (std::size_t i = 0; i < count; ++i) points[i] = static_cast<uint32_t>(getLE(bytes, headerBytes + n + 4 * i, 4));
  return points;
}

std::optional<std::vector<uint32_t>> readFingerprint(const std::string& path, analyze::FPBackend backend,
                                                     std::string_view contentHash, FPWindow w) {
  auto bytes = base::ReadFile(path);
  if (!bytes) return std::nullopt;
  return decodeFingerprint(*bytes, backend, contentHash, w);
}

base::Result<void> writeFingerprint(const std::string& path, analyze::FPBackend backend, std::string_view contentHash,
                                    FPWindow w, const std::vector<uint32_t>& points) {
  if (auto r = base::MakeDirs(base::PathDir(path), base::PrivateDirMode); !r) return r;
  return base::WriteFileAtomic(path, encodeFingerprint(backend, contentHash, w, points), base::PrivateFileMode);
}

}  // namespace orvo::analysis
