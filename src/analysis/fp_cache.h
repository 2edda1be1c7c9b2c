// The cache file of one part's audio fingerprint of one kind ("OFP1"): valid while the part's
// content, the window and the fingerprint backend stay the same.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analyze/fingerprint.h"
#include "base/error.h"

namespace orvo::analysis {

// The part of a file that is fingerprinted.
struct FPWindow {
  int64_t startMs = 0;
  int64_t durMs = 0;
  bool operator==(const FPWindow&) const = default;
};

// The file's bytes: "OFP1", backend (1 byte), content hash length (2) and text, window start
// (8), window length (8), point count (4), points (4 each); numbers little-endian.
std::string encodeFingerprint(analyze::FPBackend backend, std::string_view contentHash, FPWindow w,
                              const std::vector<uint32_t>& points);

// The points when the bytes are a whole cache file for exactly this backend, content and
// window with at least one point; none for anything else.
std::optional<std::vector<uint32_t>> decodeFingerprint(std::string_view bytes, analyze::FPBackend backend,
                                                       std::string_view contentHash, FPWindow w);

// The cached points at path, or none (no file, unreadable, or a miss as above).
std::optional<std::vector<uint32_t>> readFingerprint(const std::string& path, analyze::FPBackend backend,
                                                     std::string_view contentHash, FPWindow w);

// Replaces the file at path in one step, creating its folder.
base::Result<void> writeFingerprint(const std::string& path, analyze::FPBackend backend, std::string_view contentHash,
                                    FPWindow w, const std::vector<uint32_t>& points);

}  // namespace orvo::analysis
