// Hand-built Matroska files for the keyframe-index tests: elements with chosen IDs, sizes and
// bodies, including the damaged forms no muxer writes.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace orvo::testing::ebml {

inline constexpr uint64_t EBML = 0x1A45DFA3, Segment = 0x18538067, SeekHead = 0x114D9B74, Seek = 0x4DBB,
                          SeekID = 0x53AB, SeekPosition = 0x53AC, Info = 0x1549A966, TimestampScale = 0x2AD7B1,
                          Tracks = 0x1654AE6B, TrackEntry = 0xAE, TrackNumber = 0xD7, TrackType = 0x83,
                          Cues = 0x1C53BB6B, CuePoint = 0xBB, CueTime = 0xB3, CueTrackPositions = 0xB7, CueTrack = 0xF7,
                          Cluster = 0x1F43B675, Void = 0xEC;

// The all-ones size of 8 bytes: unknown.
inline constexpr uint64_t kUnknown = ~uint64_t(0);

inline std::string idBytes(uint64_t id) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8)
    if (id >> shift || !out.empty()) out += char(id >> shift & 0xFF);
  return out;
}

// An 8-byte size field (any value below 2^56 - 1, or kUnknown).
inline std::string size8(uint64_t n) {
  std::string out(1, char(0x01));
  for (int shift = 48; shift >= 0; shift -= 8) out += char(n == kUnknown ? 0xFF : n >> shift & 0xFF);
  return out;
}

// An element whose size field says declared instead of the body's length.
inline std::string elementSized(uint64_t id, uint64_t declared, const std::string& body = {}) {
  return idBytes(id) + size8(declared) + body;
}

inline std::string element(uint64_t id, const std::string& body = {}) { return elementSized(id, body.size(), body); }

inline std::string uintBody(uint64_t v) {
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8)
    if (v >> shift || !out.empty() || shift == 0) out += char(v >> shift & 0xFF);
  return out;
}

inline std::string uintElement(uint64_t id, uint64_t v) { return element(id, uintBody(v)); }

inline std::string header() { return element(EBML, element(0x4282, "matroska")); }

inline std::string track(uint64_t number, uint64_t type) {
  return element(TrackEntry, uintElement(TrackNumber, number) + uintElement(TrackType, type));
}

inline std::string cuePoint(uint64_t time, const std::vector<uint64_t>& tracks) {
  std::string body = uintElement(CueTime, time);
  for (uint64_t t : tracks) body += element(CueTrackPositions, uintElement(CueTrack, t));
  return element(CuePoint, body);
}

// A SeekHead with one Seek per (ID, position relative to the Segment's data). Positions take
// 8 bytes each, so the SeekHead's length does not depend on them.
inline std::string seekHead(const std::vector<std::pair<uint64_t, uint64_t>>& entries) {
  std::string body;
  for (auto [id, pos] : entries) {
    std::string fixed;
    for (int shift = 56; shift >= 0; shift -= 8) fixed += char(pos >> shift & 0xFF);
    body += element(Seek, element(SeekID, idBytes(id)) + element(SeekPosition, fixed));
  }
  return element(SeekHead, body);
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace orvo::testing::ebml
