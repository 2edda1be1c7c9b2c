/*
 * Reads track and timing facts out of fragmented MP4 by walking its nested, length-prefixed boxes.
 * ReadInitTracks loads a whole init file and lists its tracks; readFragmentInfo needs that list,
 * because a fragment names its tracks by ID and counts time in their timescales. It steps over
 * top-level boxes by their headers until it meets the moof, loads that box, and has addTraf sum
 * each track fragment into one FragInfo. The box walkers hand out views into the caller's buffer,
 * which must outlive them.
 */
#include "transcode/fmp4.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/files.h"
#include "transcode/reader_at.h"

namespace orvo::transcode {
namespace {

using Bytes = std::span<const uint8_t>;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
std::string_view fourcc(const uint8_t* p) { return {reinterpret_cast<const char*>(p), 4}; }

// Visits the boxes that follow one another in buf from start: (type, body start, box end,
// box start); a false answer stops the walk, as does a box that does not fit.
template <class Visit>
void walkBoxOffsets(Bytes buf, std::size_t start, Visit&& visit) {
  std::size_t o = start;
  while (o + 8 <= buf.size()) {
    uint64_t size = be32(&buf[o]);
    std::size_t header = 8;
    // Size 0 means the box runs to the end of the buffer, and size 1 that a 64-bit size follows
    // the type.
    if (size == 0) {
      size = buf.size() - o;
    } else if (size == 1) {
      if (buf.size() - o < 16) return;
      size = be64(&buf[o + 8]);
      header = 16;
    }
    // A size below the header would make the body length wrap around. Comparing with the bytes
    // left, not with o + size, avoids overflow on a huge 64-bit size.
    if (size < header || size > buf.size() - o) return;
    if (!visit(fourcc(&buf[o + 4]), o + header, o + size, o)) return;
    o += size;
  }
}

// Visits the boxes of buf from its start with their type and body.
template <class Visit>
void eachBox(Bytes buf, Visit&& visit) {
  walkBoxOffsets(buf, 0, [&](std::string_view type, std::size_t body, std::size_t end, std::size_t) {
    return visit(type, buf.subspan(body, end - body));
  });
}

// Finds the first box of the type at this level only; nested boxes need one call per level.
std::optional<Bytes> findBox(Bytes buf, std::string_view type) {
  std::optional<Bytes> found;
  eachBox(buf, [&](std::string_view t, Bytes body) {
    if (t == type) found = body;
    return !found;
  });
  return found;
}

// A 32-bit field of a full box, at offset v1 when the version byte is 1, else at v0.
std::optional<uint32_t> fullBoxUint32(Bytes body, std::size_t v0, std::size_t v1) {
  if (body.empty()) return std::nullopt;
  std::size_t at = body[0] == 1 ? v1 : v0;
  if (body.size() < at + 4) return std::nullopt;
  return be32(&body[at]);
}

// The low 24 bits of the first word, below the version byte. The body must hold at least 4 bytes,
// which both callers check first.
uint32_t flagsOf(Bytes body) { return be32(body.data()) & 0xFFFFFF; }

uint32_t tfhdDefaultDuration(Bytes body) {
  if (body.size() < 8) return 0;
  uint32_t flags = flagsOf(body);
  if (!(flags & 0x000008)) return 0;
  // Optional fields ahead of the duration shift it: with flags 0x00000A only the 4-byte one is
  // present, so the duration is at 8 + 4 = 12.
  std::size_t at = 8 + (flags & 0x000001 ? 8 : 0) + (flags & 0x000002 ? 4 : 0);
  return body.size() >= at + 4 ? be32(&body[at]) : 0;
}

struct RunTotals {
  uint64_t count = 0;
  uint64_t duration = 0;
};

RunTotals trunSamples(Bytes body, uint32_t defaultDuration) {
  if (body.size() < 8) return {};
  uint32_t flags = flagsOf(body);
  uint64_t count = be32(&body[4]);
  // Without durations per sample, each sample lasts the default from the tfhd.
  if (!(flags & 0x000100)) return {count, count * defaultDuration};
  std::size_t at = 8 + (flags & 0x000001 ? 4 : 0) + (flags & 0x000004 ? 4 : 0);
  // The duration comes first in each record, followed by whichever other fields are flagged. Flags
  // 0x000305 put the first record at 8 + 4 + 4 = 16 and make each one 4 + 4 = 8 bytes long.
  std::size_t record = 4 + (flags & 0x000200 ? 4 : 0) + (flags & 0x000400 ? 4 : 0) + (flags & 0x000800 ? 4 : 0);
  uint64_t total = 0;
  // The body's end also stops the loop, so a count larger than the records present cannot cause a
  // read past it.
  for (uint64_t i = 0; i < count && at + record <= body.size(); ++i, at += record) total += be32(&body[at]);
  return {count, total};
}

// Adds one track fragment of the moof to info.
base::Result<void> addTraf(Bytes traf, const std::vector<Fmp4Track>& tracks, FragInfo& info, bool& haveStart) {
  uint32_t trackID = 0;
  uint32_t defaultDuration = 0;
  std::optional<Bytes> tfdt;
  RunTotals run;
  eachBox(traf, [&](std::string_view type, Bytes body) {
    if (type == "tfhd") {
      if (body.size() >= 8) trackID = be32(&body[4]);
      // Must come before the truns are visited, since their totals use this default.
      defaultDuration = tfhdDefaultDuration(body);
    } else if (type == "tfdt") {
      tfdt = body;
    } else if (type == "trun") {
      RunTotals r = trunSamples(body, defaultDuration);
      run.count += r.count;
      run.duration += r.duration;
    }
    return true;
  });
  if (!tfdt) return base::Fail(fmt::format("traf track {}: no tfdt", trackID));
  auto track = std::ranges::find(tracks, trackID, &Fmp4Track::id);
  if (track == tracks.end()) return base::Fail(fmt::format("traf track {} not in init", trackID));
  uint64_t decodeTime;
  // Version 1 holds a 64-bit decode time and version 0 a 32-bit one; another version or a short
  // body is an error.
  if (!tfdt->empty() && (*tfdt)[0] == 1 && tfdt->size() >= 12) {
    decodeTime = be64(&(*tfdt)[4]);
  } else if (!tfdt->empty() && (*tfdt)[0] == 0 && tfdt->size() >= 8) {
    decodeTime = be32(&(*tfdt)[4]);
  } else {
    return base::Fail(fmt::format("traf track {}: malformed tfdt", trackID));
  }
  // Ticks to whole milliseconds, rounded down: 540000 ticks at a timescale of 90000 give 6000 ms.
  int64_t durationMs = int64_t(run.duration * 1000 / track->timescale);
  if (track->video) {
    if (!haveStart) {
      info.startMs = int64_t(std::min<uint64_t>(decodeTime * 1000 / track->timescale, INT64_MAX));
      haveStart = true;
    }
    info.videoMs += durationMs;
  } else if (run.count > 0) {
    // Reached only with samples, so an empty audio fragment leaves hasAudio false and the segment
    // counts as starved.
    info.hasAudio = true;
    info.audioMs += durationMs;
  }
  return {};
}

}  // namespace

base::Result<std::vector<Fmp4Track>> ReadInitTracks(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(data.error());
  Bytes file(reinterpret_cast<const uint8_t*>(data->data()), data->size());
  auto moov = findBox(file, "moov");
  if (!moov) return base::Fail("init: no moov");
  std::vector<Fmp4Track> tracks;
  eachBox(*moov, [&](std::string_view type, Bytes trak) {
    if (type != "trak") return true;
    auto mdia = findBox(trak, "mdia");
    if (!mdia) return true;
    auto hdlr = findBox(*mdia, "hdlr");
    auto tkhd = findBox(trak, "tkhd");
    auto mdhd = findBox(*mdia, "mdhd");
    // Two timestamps precede the field here and in mdhd: 4 + 2 * 4 = 12 bytes in version 0, 4 + 2
    // * 8 = 20 in version 1.
    auto id = tkhd ? fullBoxUint32(*tkhd, 12, 20) : std::nullopt;
    auto timescale = mdhd ? fullBoxUint32(*mdhd, 12, 20) : std::nullopt;
    // A zero timescale is kept out because addTraf divides by it.
    if (id && timescale && *timescale != 0) {
      bool video = hdlr && hdlr->size() >= 12 && fourcc(&(*hdlr)[8]) == "vide";
      tracks.push_back({*id, *timescale, video});
    }
    return true;
  });
  if (tracks.empty()) return base::Fail("init: no tracks");
  return tracks;
}

base::Result<FragInfo> readFragmentInfo(const std::string& path, const std::vector<Fmp4Track>& tracks) {
  auto file = FileReaderAt::Open(path);
  if (!file) return base::Fail(file.error());
  auto readFull = [&](char* buf, std::size_t n, int64_t off) -> base::Result<void> {
    auto got = file->ReadAt(buf, n, off);
    if (!got) return base::Fail(got.error());
    // A short read is an error, so the callers below never parse bytes that were not filled.
    if (*got != n) return base::Fail(*got == 0 ? "EOF" : "unexpected EOF");
    return {};
  };
  int64_t off = 0;
  for (;;) {
    uint8_t header[16];
    if (auto ok = readFull(reinterpret_cast<char*>(header), 8, off); !ok)
      return base::Fail(ok.error().Wrap("fragment: no moof"));
    int64_t size = int64_t(be32(header));
    int64_t headerLen = 8;
    if (size == 0) return base::Fail("fragment: unbounded box");
    if (size == 1) {
      if (auto ok = readFull(reinterpret_cast<char*>(header + 8), 8, off + 8); !ok)
        return base::Fail(ok.error().Wrap("fragment: truncated largesize"));
      size = int64_t(be64(header + 8));
      headerLen = 16;
    }
    // Also catches a 64-bit size with its top bit set, which has turned negative in the signed
    // type.
    if (size < headerLen) return base::Fail("fragment: malformed box");
    std::string_view type = fourcc(header + 4);
    if (type == "moof") {
      // Checked before the buffer is allocated, so the file's own size field cannot demand more
      // than the limit.
      if (size > kMaxMoofBytes) return base::Fail("fragment: moof oversized");
      std::vector<uint8_t> moof(static_cast<std::size_t>(size));
      if (auto ok = readFull(reinterpret_cast<char*>(moof.data()), moof.size(), off); !ok)
        return base::Fail(ok.error().Wrap("fragment: moof read"));
      FragInfo info;
      bool haveStart = false;
      base::Result<void> failed;
      // The buffer starts with the moof's own header, 8 or 16 bytes, which is skipped to reach its
      // children.
      eachBox(Bytes(moof).subspan(std::size_t(headerLen)), [&](std::string_view t, Bytes body) {
        if (t == "traf") failed = addTraf(body, tracks, info, haveStart);
        // The first bad track fragment ends the walk, and its error becomes the result.
        return failed.has_value();
      });
      if (!failed) return base::Fail(failed.error());
      if (!haveStart) return base::Fail("fragment: no video traf");
      return info;
    }
    if (type == "mdat") return base::Fail("fragment: no moof before media data");
    // Keeps off within the limit, so the sum below cannot overflow: at off 24, a box of up to
    // 1048552 bytes may be skipped.
    if (size > kMaxMoofBytes - off) return base::Fail("fragment: no moof before media data");
    off += size;
  }
}

}  // namespace orvo::transcode
