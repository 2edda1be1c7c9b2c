// A small reader of ISO BMFF boxes for the tests, written apart from the server's own: the
// tracks of an HLS init segment (timescale, handler, edit list) and the decode time, duration
// and composition offsets of every track fragment of a media segment.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::testing {

struct BoxTrack {
  uint32_t id = 0;
  uint32_t timescale = 0;
  std::string handler;  // "vide", "soun"
  // Edit list entries (segment duration, media time); a media time of -1 is an empty edit.
  std::vector<std::pair<uint64_t, int64_t>> edits;
};

struct BoxTraf {
  uint32_t track = 0;
  uint64_t tfdt = 0;      // as written: unsigned
  uint64_t duration = 0;  // the samples' durations summed, in the track's timescale
  uint32_t samples = 0;
  int64_t firstDuration = 0;
  int64_t minOffset = 0;  // the smallest composition offset of its samples (0 when none is written)
};

namespace boxwalk {

inline uint64_t be(std::string_view b, std::size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n && at + i < b.size(); ++i) v = v << 8 | uint8_t(b[at + i]);
  return v;
}

// Calls visit(type, body) for each box of b; stops at a box that does not fit.
inline void each(std::string_view b, const std::function<void(std::string_view, std::string_view)>& visit) {
  for (std::size_t at = 0; at + 8 <= b.size();) {
    uint64_t size = be(b, at, 4), header = 8;
    if (size == 1) {
      size = be(b, at + 8, 8);
      header = 16;
    }
    if (size == 0) size = b.size() - at;
    if (size < header || size > b.size() - at) return;
    visit(b.substr(at + 4, 4), b.substr(at + header, size - header));
    at += size;
  }
}

inline std::string_view child(std::string_view b, std::string_view type) {
  std::string_view found;
  each(b, [&](std::string_view t, std::string_view body) {
    if (t == type && found.empty()) found = body;
  });
  return found;
}

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace boxwalk

// The tracks of an init segment's bytes.
inline std::vector<BoxTrack> WalkInitData(std::string_view file) {
  using namespace boxwalk;
  std::vector<BoxTrack> out;
  each(child(file, "moov"), [&](std::string_view type, std::string_view trak) {
    if (type != "trak") return;
    BoxTrack t;
    std::string_view tkhd = child(trak, "tkhd"), mdia = child(trak, "mdia");
    std::string_view mdhd = child(mdia, "mdhd"), hdlr = child(mdia, "hdlr");
    if (!tkhd.empty()) t.id = uint32_t(be(tkhd, tkhd[0] == 1 ? 20 : 12, 4));
    if (!mdhd.empty()) t.timescale = uint32_t(be(mdhd, mdhd[0] == 1 ? 20 : 12, 4));
    if (hdlr.size() >= 12) t.handler = std::string(hdlr.substr(8, 4));
    std::string_view elst = child(child(trak, "edts"), "elst");
    if (!elst.empty()) {
      bool wide = elst[0] == 1;
      std::size_t at = 8;
      for (uint64_t n = be(elst, 4, 4); n > 0 && at < elst.size(); --n) {
        uint64_t duration = be(elst, at, wide ? 8 : 4);
        uint64_t media = be(elst, at + (wide ? 8 : 4), wide ? 8 : 4);
        int64_t signedMedia = wide ? int64_t(media) : int64_t(int32_t(uint32_t(media)));
        t.edits.emplace_back(duration, signedMedia);
        at += wide ? 20 : 12;
      }
    }
    out.push_back(std::move(t));
  });
  return out;
}

// The track fragments of a media segment's bytes, in file order.
inline std::vector<BoxTraf> WalkSegmentData(std::string_view file) {
  using namespace boxwalk;
  std::vector<BoxTraf> out;
  each(file, [&](std::string_view type, std::string_view moof) {
    if (type != "moof") return;
    each(moof, [&](std::string_view t, std::string_view traf) {
      if (t != "traf") return;
      BoxTraf f;
      std::string_view tfhd = child(traf, "tfhd"), tfdt = child(traf, "tfdt");
      uint32_t tfhdFlags = uint32_t(be(tfhd, 0, 4)) & 0xFFFFFF;
      f.track = uint32_t(be(tfhd, 4, 4));
      std::size_t at = 8 + (tfhdFlags & 0x1 ? 8 : 0) + (tfhdFlags & 0x2 ? 4 : 0);
      uint64_t defaultDuration = tfhdFlags & 0x8 ? be(tfhd, at, 4) : 0;
      if (!tfdt.empty()) f.tfdt = tfdt[0] == 1 ? be(tfdt, 4, 8) : be(tfdt, 4, 4);
      each(traf, [&](std::string_view rt, std::string_view trun) {
        if (rt != "trun") return;
        uint32_t flags = uint32_t(be(trun, 0, 4)) & 0xFFFFFF;
        bool signedOffsets = trun[0] == 1;
        uint32_t n = uint32_t(be(trun, 4, 4));
        std::size_t o = 8 + (flags & 0x1 ? 4 : 0) + (flags & 0x4 ? 4 : 0);
        for (uint32_t i = 0; i < n && o <= trun.size(); ++i) {
          uint64_t d = defaultDuration;
          if (flags & 0x100) {
            d = be(trun, o, 4);
            o += 4;
          }
          if (flags & 0x200) o += 4;
          if (flags & 0x400) o += 4;
          if (flags & 0x800) {
            uint32_t raw = uint32_t(be(trun, o, 4));
            int64_t offset = signedOffsets ? int64_t(int32_t(raw)) : int64_t(raw);
            if (offset < f.minOffset) f.minOffset = offset;
            o += 4;
          }
          if (f.samples == 0) f.firstDuration = int64_t(d);
          f.duration += d;
          ++f.samples;
        }
      });
      out.push_back(f);
    });
  });
  return out;
}

inline std::vector<BoxTrack> WalkInit(const std::string& path) { return WalkInitData(boxwalk::readAll(path)); }
inline std::vector<BoxTraf> WalkSegment(const std::string& path) { return WalkSegmentData(boxwalk::readAll(path)); }

}  // namespace orvo::testing
