/*
 * Derives two identities of a media file without reading it whole: Hashes opens it, feeds the
 * size, head and tail to SHA-256 for the content hash, and sums the same two buffers as 64-bit
 * words for the movie hash. Offsets and lengths come from the size passed in, so it is ReadAt's
 * end-of-file error that exposes a file that shrank.
 */
#include "scanner/hashes.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/paths.h"

namespace orvo::scanner {
namespace {

constexpr int64_t kChunk = 65536;
// Twice kChunk, so from this size up head and tail are full chunks that do not overlap.
constexpr int64_t kMovieHashMin = 131072;

// Reads exactly buf.size() bytes at offset; a short read is an end-of-file error.
base::Result<void> ReadAt(int fd, const std::string& path, std::vector<unsigned char>& buf, int64_t offset) {
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(fmt::format("read {}: {}", path, base::ErrnoText(errno)));
    }
    if (n == 0) return base::Fail(fmt::format("read {}: unexpected EOF", path));
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// Adds the buffer as little-endian 64-bit words, whatever the host's byte order, wrapping modulo
// 2^64: bytes 01 02 followed by six zeros count as 0x0201, or 513. A remainder under eight bytes
// is ignored.
uint64_t SumWords(const std::vector<unsigned char>& buf) {
  uint64_t sum = 0;
  for (std::size_t i = 0; i + 8 <= buf.size(); i += 8) {
    uint64_t w = 0;
    for (int b = 7; b >= 0; --b) w = (w << 8) | buf[i + static_cast<std::size_t>(b)];
    sum += w;
  }
  return sum;
}

}  // namespace

base::Result<FileHashes> Hashes(const std::string& path, int64_t size, const base::FileRule& rule) {
  // Opened without blocking, so that a pipe put under a video's name after the walk cannot hold
  // the scan at open; anything but a regular file has no content to hash.
  auto file = base::LibraryFile::Open(path, rule);
  if (!file) return base::Fail(file.error());
  if (size < 0) size = 0;

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return base::Fail("sha256: init failed");
  unsigned char sizeBytes[8];
  for (int i = 0; i < 8; ++i) sizeBytes[i] = static_cast<unsigned char>(static_cast<uint64_t>(size) >> (8 * i));
  EVP_DigestUpdate(md.get(), sizeBytes, sizeof sizeBytes);

  // For a size of 100000 the head covers bytes 0 to 65535 and the tail starts at 34464, so the
  // middle is hashed twice; up to 64 KiB both buffers hold the whole file. An empty file
  // contributes only its eight size bytes.
  std::size_t n = static_cast<std::size_t>(std::min(size, kChunk));
  std::vector<unsigned char> head(n), tail(n);
  if (auto r = ReadAt(file->Fd(), path, head, 0); !r) return std::unexpected(r.error());
  EVP_DigestUpdate(md.get(), head.data(), head.size());
  if (size > 0) {
    if (auto r = ReadAt(file->Fd(), path, tail, std::max<int64_t>(size - kChunk, 0)); !r)
      return std::unexpected(r.error());
    EVP_DigestUpdate(md.get(), tail.data(), tail.size());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);

  FileHashes out;
  out.contentHash = base::Base32LowerEncode(std::string_view(reinterpret_cast<const char*>(digest), len)).substr(0, 26);
  if (size >= kMovieHashMin) {
    uint64_t sum = static_cast<uint64_t>(size) + SumWords(head) + SumWords(tail);
    out.movieHash = fmt::format("{:016x}", sum);
  }
  out.stamp = file->Stamp();
  out.realDir = base::PathDir(file->RealPath());
  return out;
}

}  // namespace orvo::scanner
