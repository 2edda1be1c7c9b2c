/*
 * Turns the cue index of a Matroska file into a sorted list of video keyframe times in
 * milliseconds. ReadMKVCues opens the file and calls parseMKVMeta, which walks the Segment up to
 * the first Cluster and then follows recorded seek offsets for what the walk did not find. The
 * parse functions all fill one MkvMeta. Damage in a SeekHead, Info or Tracks costs only data from
 * that element, while a damaged Cues ends the parse with an error. Track choice and tick
 * conversion come last, since Tracks and Info may sit behind the Cues.
 */
#include "transcode/mkv_cues.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <optional>
#include <span>

namespace orvo::transcode {
namespace {

using Bytes = std::span<const uint8_t>;

// IDs are written with their length marker bits in place, the form readVintID returns, so the two
// compare directly.
constexpr uint64_t kEBML = 0x1A45DFA3;
constexpr uint64_t kSegment = 0x18538067;
constexpr uint64_t kSeekHead = 0x114D9B74;
constexpr uint64_t kSeek = 0x4DBB;
constexpr uint64_t kSeekID = 0x53AB;
constexpr uint64_t kSeekPosition = 0x53AC;
constexpr uint64_t kInfo = 0x1549A966;
constexpr uint64_t kTimestampScale = 0x2AD7B1;
constexpr uint64_t kTracks = 0x1654AE6B;
constexpr uint64_t kTrackEntry = 0xAE;
constexpr uint64_t kTrackNumber = 0xD7;
constexpr uint64_t kTrackType = 0x83;
constexpr uint64_t kCues = 0x1C53BB6B;
constexpr uint64_t kCuePoint = 0xBB;
constexpr uint64_t kCueTime = 0xB3;
constexpr uint64_t kCueTrackPositions = 0xB7;
constexpr uint64_t kCueTrack = 0xF7;
constexpr uint64_t kCluster = 0x1F43B675;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kMaxHeader = kMiB;
constexpr int64_t kMaxSeekHead = kMiB;
constexpr int64_t kMaxInfo = kMiB;
constexpr int64_t kMaxTracks = 8 * kMiB;
constexpr int64_t kMaxCues = 64 * kMiB;
constexpr int kMaxTopLevel = 512;

// Length of a variable-length integer from its first byte: 1 .. 8, 0 for a zero byte.
int vintLen(uint8_t first) { return first == 0 ? 0 : std::countl_zero(first) + 1; }

struct Vint {
  uint64_t value = 0;
  int len = 0;
  bool unknown = false;  // a size with all value bits set
};

// An ID keeps its marker bit, unlike a size, and takes at most 4 bytes. The bytes 1A 45 DF A3 give
// length 4, because 0x1A has three leading zero bits, and the value 0x1A45DFA3.
base::Result<Vint> readVintID(Bytes b) {
  if (b.empty()) return base::Fail("mkv vint: empty");
  int n = vintLen(b[0]);
  if (n == 0 || n > 4 || std::size_t(n) > b.size()) return base::Fail("mkv vint: bad ID length");
  Vint v{0, n, false};
  for (int i = 0; i < n; ++i) v.value = v.value << 8 | b[i];
  return v;
}

base::Result<Vint> readVintSize(Bytes b) {
  if (b.empty()) return base::Fail("mkv vint: empty");
  int n = vintLen(b[0]);
  if (n == 0 || std::size_t(n) > b.size()) return base::Fail("mkv vint: bad size length");
  // The mask strips the marker bit: for 40 02, n is 2, 0x40 & 0x3F leaves 0, and the second byte
  // makes the size 2.
  Vint v{uint64_t(b[0] & (0xFF >> n)), n, false};
  for (int i = 1; i < n; ++i) v.value = v.value << 8 | b[i];
  // All 7 * n value bits set means the size was left open. 0xFF gives 127, equal to (1 << 7) - 1,
  // so it is not a size of 127.
  v.unknown = v.value == (uint64_t(1) << (7 * n)) - 1;
  return v;
}

// Big-endian and of any length: 01 00 gives 256, an empty body gives 0, and past 8 bytes only the
// last 8 count.
uint64_t ebmlUint(Bytes body) {
  uint64_t v = 0;
  for (uint8_t c : body) v = v << 8 | c;
  return v;
}

struct Header {
  uint64_t id = 0;
  int64_t size = 0;
  bool unknown = false;
  int len = 0;  // bytes of ID and size
};

base::Result<Header> elementHeaderAt(const ReaderAt& r, int64_t off, int64_t limit) {
  // Room for the longest header accepted, a 4-byte ID and an 8-byte size. Near the end of the file
  // fewer bytes may arrive, which is fine as long as both integers fit in them.
  uint8_t buf[12];
  auto got = r.ReadAt(reinterpret_cast<char*>(buf), sizeof buf, off);
  if (!got) return base::Fail(got.error().Wrap("mkv element header"));
  if (*got < 2) return base::Fail("mkv element header: EOF");
  Bytes b(buf, *got);
  auto id = readVintID(b);
  if (!id) return base::Fail(id.error());
  auto size = readVintSize(b.subspan(id->len));
  if (!size) return base::Fail(size.error());
  Header h{id->value, int64_t(size->value), size->unknown, id->len + size->len};
  // Sizes hold at most 56 bits, so the sum cannot overflow for any offset inside a file.
  if (!h.unknown && limit < off + h.len + h.size) {
    return base::Fail(fmt::format("mkv element 0x{:X} truncated (size {} past limit)", h.id, h.size));
  }
  return h;
}

// Reads the header again and checks the ID, because off may come from a SeekHead entry that points
// at something else. The size limit is checked before the buffer is allocated, so a corrupt size
// cannot demand huge amounts of memory.
base::Result<std::vector<uint8_t>> elementBodyAt(const ReaderAt& r, int64_t off, int64_t limit, uint64_t want,
                                                 int64_t largest) {
  auto h = elementHeaderAt(r, off, limit);
  if (!h) return base::Fail(h.error());
  if (h->id != want) return base::Fail(fmt::format("mkv seek target 0x{:X} is not 0x{:X}", h->id, want));
  if (h->unknown || h->size > largest) {
    return base::Fail(fmt::format("mkv element 0x{:X} oversized/unbounded ({})", h->id, h->size));
  }
  std::vector<uint8_t> body(std::size_t(h->size));
  auto got = r.ReadAt(reinterpret_cast<char*>(body.data()), body.size(), off + h->len);
  if (!got) return base::Fail(got.error().Wrap(fmt::format("mkv element 0x{:X} read", h->id)));
  if (*got != body.size()) return base::Fail(fmt::format("mkv element 0x{:X} read: unexpected EOF", h->id));
  return body;
}

// Calls visit(id, body) for each child element in order; children before an error stay visited.
template <class Visit>
base::Result<void> forEachChild(Bytes body, Visit&& visit) {
  std::size_t pos = 0;
  while (pos < body.size()) {
    auto id = readVintID(body.subspan(pos));
    if (!id) return base::Fail(id.error());
    auto size = readVintSize(body.subspan(pos + id->len));
    if (!size) return base::Fail(size.error());
    if (size->unknown) return base::Fail(fmt::format("mkv child 0x{:X} has unknown size", id->value));
    std::size_t start = pos + id->len + size->len;
    // Both integers were read from within body, so start is at most body.size() and the
    // subtraction cannot wrap.
    if (size->value > body.size() - start) return base::Fail(fmt::format("mkv child 0x{:X} truncated", id->value));
    visit(id->value, body.subspan(start, std::size_t(size->value)));
    pos = start + std::size_t(size->value);
  }
  return {};
}

// Entries point into the Segment, which ends at limit; one that points past it (even near 2^63,
// where the offset would not add up) is left out, so its element counts as absent.
void parseSeekHead(Bytes body, int64_t segmentStart, int64_t limit, MkvMeta& m) {
  (void)forEachChild(body, [&](uint64_t id, Bytes seek) {
    if (id != kSeek) return;
    uint64_t target = 0;
    std::optional<uint64_t> position;
    (void)forEachChild(seek, [&](uint64_t cid, Bytes v) {
      if (cid == kSeekID) target = ebmlUint(v);
      if (cid == kSeekPosition) position = ebmlUint(v);
    });
    if (target == 0 || !position || *position >= uint64_t(limit - segmentStart)) return;
    // Positions count from the first byte of the Segment's body: with segmentStart 52, position
    // 4000 is file offset 4052.
    m.seeks.try_emplace(target, segmentStart + int64_t(*position));
  });
}

void parseInfo(Bytes body, MkvMeta& m) {
  // Set even when the body turns out damaged, so parseMKVMeta does not go looking for another
  // Info. A scale of 0 is ignored, since it would put every cue at time 0.
  m.haveInfo = true;
  (void)forEachChild(body, [&](uint64_t id, Bytes v) {
    if (id == kTimestampScale && ebmlUint(v) != 0) m.timestampScale = ebmlUint(v);
  });
}

void parseTracks(Bytes body, MkvMeta& m) {
  (void)forEachChild(body, [&](uint64_t id, Bytes entry) {
    if (id != kTrackEntry) return;
    MkvTrack t;
    (void)forEachChild(entry, [&](uint64_t cid, Bytes v) {
      if (cid == kTrackNumber) t.number = ebmlUint(v);
      if (cid == kTrackType) t.typ = ebmlUint(v);
    });
    if (t.number != 0) m.tracks.push_back(t);
  });
}

base::Result<void> parseCues(Bytes body, MkvMeta& m) {
  m.haveCues = true;
  auto walked = forEachChild(body, [&](uint64_t id, Bytes point) {
    if (id != kCuePoint || m.cues.size() >= kMaxCuePoints) return;
    // The track numbers of all cues share one flat vector, and this cue's range starts at its
    // current end.
    MkvCue cue{0, m.cueTracks.size(), 0};
    bool timed = false;
    (void)forEachChild(point, [&](uint64_t cid, Bytes v) {
      if (cid == kCueTime) {
        cue.time = ebmlUint(v);
        timed = true;
      } else if (cid == kCueTrackPositions) {
        (void)forEachChild(v, [&](uint64_t pid, Bytes t) {
          if (pid == kCueTrack) m.cueTracks.push_back(ebmlUint(t));
        });
      }
    });
    // A point without a time is dropped, so the track numbers it pushed must go too; otherwise
    // they would stay in cueTracks with no cue owning them.
    if (!timed) {
      m.cueTracks.resize(cue.firstTrack);
      return;
    }
    cue.trackCount = m.cueTracks.size() - cue.firstTrack;
    m.cues.push_back(cue);
  });
  // Cues before the damage are already in m, but the error makes parseMKVMeta fail rather than
  // return a partial index.
  if (!walked) return base::Fail(walked.error().Wrap("mkv cues damaged"));
  return {};
}

base::Result<void> readCues(const ReaderAt& r, int64_t off, int64_t limit, MkvMeta& m) {
  auto body = elementBodyAt(r, off, limit, kCues, kMaxCues);
  if (!body) return base::Fail(body.error().Wrap("mkv cues"));
  m.cuesBytes = int64_t(body->size());
  return parseCues(*body, m);
}

// Reads the body of the element at off and hands it to parse; a failed read is skipped.
void readOptional(const ReaderAt& r, int64_t off, int64_t limit, uint64_t id, int64_t largest,
                  const std::function<void(Bytes)>& parse) {
  if (auto body = elementBodyAt(r, off, limit, id, largest)) parse(*body);
}

base::Result<void> scanSegment(const ReaderAt& r, int64_t start, int64_t limit, MkvMeta& m) {
  int64_t pos = start;
  for (int seen = 0; pos < limit - 1 && seen < kMaxTopLevel; ++seen) {
    auto h = elementHeaderAt(r, pos, limit);
    // An unreadable or truncated header ends the walk without an error: what was gathered so far
    // stands, and the seek table can still supply the rest.
    if (!h) return {};
    switch (h->id) {
      case kSeekHead:
        readOptional(r, pos, limit, kSeekHead, kMaxSeekHead, [&](Bytes b) { parseSeekHead(b, start, limit, m); });
        break;
      case kInfo: readOptional(r, pos, limit, kInfo, kMaxInfo, [&](Bytes b) { parseInfo(b, m); }); break;
      case kTracks: readOptional(r, pos, limit, kTracks, kMaxTracks, [&](Bytes b) { parseTracks(b, m); }); break;
      case kCues:
        if (auto ok = readCues(r, pos, limit, m); !ok) return ok;
        break;
      case kCluster: return {};
    }
    // Without a size there is no way to find the next element.
    if (h->unknown) return {};
    pos += h->len + h->size;
  }
  return {};
}

// Takes the offset recorded for id out of the seek table.
std::optional<int64_t> takeSeek(MkvMeta& m, uint64_t id) {
  auto it = m.seeks.find(id);
  if (it == m.seeks.end()) return std::nullopt;
  int64_t off = it->second;
  // Removing the entry frees its key. parseSeekHead uses try_emplace, so with the old entry in
  // place a second SeekHead could not record a further one, and the loop in parseMKVMeta would
  // read the same one twice.
  m.seeks.erase(it);
  return off;
}

}  // namespace

base::Result<MkvMeta> parseMKVMeta(const ReaderAt& r, int64_t fileSize) {
  auto ebml = elementHeaderAt(r, 0, fileSize);
  if (!ebml || ebml->id != kEBML || ebml->unknown || ebml->size > kMaxHeader) return base::Fail(errNotMatroska);
  int64_t segmentAt = ebml->len + ebml->size;
  auto segment = elementHeaderAt(r, segmentAt, fileSize);
  if (!segment || segment->id != kSegment) return base::Fail(errNotMatroska);
  int64_t start = segmentAt + segment->len;
  int64_t limit = fileSize;
  // A Segment of unknown size runs to the end of the file. With a known size, offsets past its end
  // are rejected even if the file goes on.
  if (!segment->unknown && start + segment->size < fileSize) limit = start + segment->size;

  MkvMeta m;
  if (auto ok = scanSegment(r, start, limit, m); !ok) return base::Fail(ok.error());
  // A SeekHead may point at a second one, as writers that reserve room up front do.
  for (int i = 0; i < 2; ++i) {
    auto off = takeSeek(m, kSeekHead);
    if (!off) break;
    readOptional(r, *off, limit, kSeekHead, kMaxSeekHead, [&](Bytes b) { parseSeekHead(b, start, limit, m); });
  }
  if (!m.haveCues) {
    if (auto off = takeSeek(m, kCues)) {
      if (auto ok = readCues(r, *off, limit, m); !ok) return base::Fail(ok.error());
    }
  }
  if (m.tracks.empty()) {
    if (auto off = takeSeek(m, kTracks))
      readOptional(r, *off, limit, kTracks, kMaxTracks, [&](Bytes b) { parseTracks(b, m); });
  }
  // Cue times are in ticks of the Info's scale, so an Info placed after the Clusters counts too.
  if (!m.haveInfo) {
    if (auto off = takeSeek(m, kInfo)) readOptional(r, *off, limit, kInfo, kMaxInfo, [&](Bytes b) { parseInfo(b, m); });
  }
  return m;
}

base::Result<std::vector<int64_t>> ReadMKVCues(const std::string& path, int videoIndex) {
  auto file = FileReaderAt::Open(path);
  if (!file) return base::Fail(file.error().Wrap("mkv cues"));
  auto size = file->size();
  if (!size) return base::Fail(size.error().Wrap("mkv cues"));
  auto meta = parseMKVMeta(*file, *size);
  if (!meta) return base::Fail(meta.error());

  std::optional<uint64_t> video;
  if (videoIndex >= 0 && std::size_t(videoIndex) < meta->tracks.size() && meta->tracks[videoIndex].typ == 1) {
    // Cues name a track by its number, not by its place in the list, so the index is translated
    // here.
    video = meta->tracks[videoIndex].number;
  } else {
    auto it = std::ranges::find(meta->tracks, uint64_t(1), &MkvTrack::typ);
    if (it != meta->tracks.end()) video = it->number;
  }
  if (!video) return base::Fail(errNoVideoTrack);
  if (!meta->haveCues) return base::Fail(errNoCues);

  std::vector<int64_t> times;
  for (const MkvCue& c : meta->cues) {
    auto tracks = std::span(meta->cueTracks).subspan(c.firstTrack, c.trackCount);
    if (std::ranges::find(tracks, *video) == tracks.end()) continue;
    // Ticks times nanoseconds per tick, rounded to the nearest millisecond: 15 ticks at a scale of
    // 100,000 are 1.5 ms and become 2.
    times.push_back(int64_t((c.time * meta->timestampScale + 500'000) / 1'000'000));
  }
  if (times.empty()) return base::Fail(errNoCues);
  // Rounding can make neighbouring times equal, and unique removes only adjacent repeats, so the
  // sort has to come first.
  std::ranges::sort(times);
  times.erase(std::unique(times.begin(), times.end()), times.end());
  return times;
}

}  // namespace orvo::transcode
