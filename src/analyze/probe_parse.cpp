// Reading of ffprobe's JSON output. Keys match the names below without regard to letter case
// (an exact match preferred; of several matching keys the last one wins), null leaves a value
// as it was, and a value of the wrong JSON type fails the reading as a whole.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <charconv>
#include <cmath>
#include <functional>
#include <initializer_list>

#include "analyze/probe.h"
#include "lang/normalize.h"

namespace json = boost::json;

namespace orvo::analyze {

namespace {

// ---- a small typed reader ----

using Setter = std::function<base::Result<void>(const json::value&, const std::string&)>;

// Ties one JSON key to the setter for its value. The setters below hold references to their
// targets, so a Field must not outlive the record it fills.
struct Field {
  std::string_view name;
  Setter set;
};

// Folds ASCII letters only and compares other bytes as they are, so the result does not depend on
// the locale.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view kindOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: return "string";
    case json::kind::bool_: return "bool";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
    case json::kind::null: return "null";
    // Covers the signed, unsigned and floating kinds, which Boost.JSON keeps apart.
    default: return "number";
  }
}

// Builds the message from the path of field names: a quoted width gives "json: cannot read string
// into streams.width of type integer". Array elements add no index to the path.
std::unexpected<base::Error> typeError(const json::value& v, const std::string& where, std::string_view want) {
  return base::Fail("json: cannot read " + std::string(kindOf(v)) + " into " + where + " of type " + std::string(want));
}

// Walks the document's keys, not the wanted fields, so a missing key leaves its target at its
// default and is no error. Spellings that differ only in case reach the same field in document
// order: "Width": 1 followed by "width": 2 ends as 2, and in the reverse order as 1.
base::Result<void> readObject(const json::value& v, const std::string& where, std::initializer_list<Field> fields) {
  if (v.is_null()) return {};
  const json::object* obj = v.if_object();
  if (!obj) return typeError(v, where, "object");
  for (const auto& kv : *obj) {
    std::string_view key = kv.key();
    const Field* match = nullptr;
    for (const Field& f : fields)
      if (f.name == key) match = &f;
    if (!match)
      for (const Field& f : fields)
        if (equalFold(f.name, key)) {
          match = &f;
          break;
        }
    // Keys without a field are passed over, so additional output from ffprobe does not fail the
    // reading.
    if (!match || kv.value().is_null()) continue;
    // The document itself is read with an empty path, so its fields start without a leading dot.
    std::string at = where.empty() ? std::string(match->name) : where + "." + std::string(match->name);
    if (auto r = match->set(kv.value(), at); !r) return r;
  }
  return {};
}

// Takes JSON strings only. Whether a field uses text or integer must follow how ffprobe prints it:
// width is a bare number, while bit_rate is a number in quotes and is converted later by atoi.
Setter text(std::string& dst) {
  return [&dst](const json::value& v, const std::string& where) -> base::Result<void> {
    const json::string* s = v.if_string();
    if (!s) return typeError(v, where, "string");
    dst.assign(s->data(), s->size());
    return {};
  };
}

Setter integer(int64_t& dst) {
  return [&dst](const json::value& v, const std::string& where) -> base::Result<void> {
    if (const int64_t* i = v.if_int64()) {
      dst = *i;
      return {};
    }
    // Boost.JSON holds a whole number too large for int64 as uint64. Such a value fails instead of
    // wrapping round to a negative one, and so does a floating value, even 2.0.
    if (const uint64_t* u = v.if_uint64(); u && *u <= uint64_t(INT64_MAX)) {
      dst = int64_t(*u);
      return {};
    }
    return typeError(v, where, "integer");
  };
}

// Reads each element of an array with read(element, where).
template <class T>
Setter list(std::vector<T>& dst, std::function<base::Result<void>(const json::value&, const std::string&, T&)> read) {
  return [&dst, read](const json::value& v, const std::string& where) -> base::Result<void> {
    const json::array* a = v.if_array();
    if (!a) return typeError(v, where, "array");
    // Clearing first makes a repeated key replace the earlier list instead of adding to it. The
    // elements exist before they are read, so a null element stays in its place with default
    // values; a null stream then has an empty type, and parseProbe drops it.
    dst.clear();
    dst.resize(a->size());
    for (std::size_t i = 0; i < a->size(); ++i)
      if (auto r = read((*a)[i], where, dst[i]); !r) return r;
    return {};
  };
}

// Uses the error code form so that bad JSON becomes a Result error and not an exception. Empty
// output is an error too, because it is an incomplete document.
base::Result<json::value> parseJSON(std::string_view output) {
  boost::system::error_code ec;
  json::value v = json::parse(output, ec);
  if (ec) return base::Fail("json: " + ec.message());
  return v;
}

// ---- ffprobe's shapes ----

struct SideData {
  // One shape for all kinds of side data. Entries without the Dolby Vision keys keep zeros there,
  // so check the type before using the numbers.
  std::string type;
  int64_t dvProfile = 0, dvLevel = 0, dvBLCompat = 0, rpu = 0, el = 0, bl = 0;
};

base::Result<void> readSideData(const json::value& v, const std::string& where, SideData& d) {
  return readObject(v, where,
                    {{"side_data_type", text(d.type)},
                     {"dv_profile", integer(d.dvProfile)},
                     {"dv_level", integer(d.dvLevel)},
                     {"dv_bl_signal_compatibility_id", integer(d.dvBLCompat)},
                     {"rpu_present_flag", integer(d.rpu)},
                     {"el_present_flag", integer(d.el)},
                     {"bl_present_flag", integer(d.bl)}});
}

// Shared by streams and frames, so both accept the same keys.
Setter sideDataList(std::vector<SideData>& dst) { return list<SideData>(dst, readSideData); }

// A stream as ffprobe prints it, before any conversion. Absent keys leave 0 or an empty text, and
// streamRecord turns the numbers held as text into values.
struct Stream {
  int64_t index = 0, level = 0, width = 0, height = 0, codedWidth = 0, codedHeight = 0, refs = 0, channels = 0;
  std::string codecType, codecName, codecTag, profile, chromaLocation, fieldOrder, sampleAspectRatio, sampleRate,
      channelLayout, bitRate, avgFrameRate, bitsPerRawSample, pixFmt, colorRange, colorSpace, colorTransfer,
      colorPrimaries;
  std::vector<SideData> sideData;
  int64_t isDefault = 0, forced = 0, hearingImpaired = 0, attachedPic = 0;
  std::string language, title, bps, bpsEng;
};

base::Result<void> readStream(const json::value& v, const std::string& where, Stream& s) {
  return readObject(v, where,
                    {{"index", integer(s.index)},
                     {"level", integer(s.level)},
                     {"width", integer(s.width)},
                     {"height", integer(s.height)},
                     {"coded_width", integer(s.codedWidth)},
                     {"coded_height", integer(s.codedHeight)},
                     {"refs", integer(s.refs)},
                     {"channels", integer(s.channels)},
                     {"codec_type", text(s.codecType)},
                     {"codec_name", text(s.codecName)},
                     {"codec_tag_string", text(s.codecTag)},
                     {"profile", text(s.profile)},
                     {"chroma_location", text(s.chromaLocation)},
                     {"field_order", text(s.fieldOrder)},
                     {"sample_aspect_ratio", text(s.sampleAspectRatio)},
                     {"sample_rate", text(s.sampleRate)},
                     {"channel_layout", text(s.channelLayout)},
                     {"bit_rate", text(s.bitRate)},
                     {"avg_frame_rate", text(s.avgFrameRate)},
                     {"bits_per_raw_sample", text(s.bitsPerRawSample)},
                     {"pix_fmt", text(s.pixFmt)},
                     {"color_range", text(s.colorRange)},
                     {"color_space", text(s.colorSpace)},
                     {"color_transfer", text(s.colorTransfer)},
                     {"color_primaries", text(s.colorPrimaries)},
                     {"side_data_list", sideDataList(s.sideData)},
                     {"disposition", Setter([&s](const json::value& d, const std::string& w) {
                        // The nested objects are flattened into the same Stream. Capturing s by
                        // reference works because the setters run before readStream returns.
                        return readObject(d, w,
                                          {{"default", integer(s.isDefault)},
                                           {"forced", integer(s.forced)},
                                           {"hearing_impaired", integer(s.hearingImpaired)},
                                           {"attached_pic", integer(s.attachedPic)}});
                      })},
                     {"tags", Setter([&s](const json::value& t, const std::string& w) {
                        // Since readObject falls back to matching without case, a tag written as
                        // LANGUAGE or Title is found as well.
                        return readObject(t, w,
                                          {{"language", text(s.language)},
                                           {"title", text(s.title)},
                                           {"BPS", text(s.bps)},
                                           {"BPS-eng", text(s.bpsEng)}});
                      })}});
}

// The times stay text in seconds, as ffprobe prints them, until chaptersOf converts and checks
// them.
struct Chapter {
  int64_t id = 0;
  std::string start, end, title;
};

base::Result<void> readChapter(const json::value& v, const std::string& where, Chapter& c) {
  return readObject(v, where,
                    {{"id", integer(c.id)},
                     {"start_time", text(c.start)},
                     {"end_time", text(c.end)},
                     {"tags", Setter([&c](const json::value& t, const std::string& w) {
                        return readObject(t, w, {{"title", text(c.title)}});
                      })}});
}

struct Format {
  std::string name, duration, bitRate;
};

// ---- numbers inside text, read as Go's strconv does (no blanks, optional sign) ----

std::optional<int64_t> atoi(std::string_view s) {
  // from_chars takes a minus sign but no plus, so the plus is removed by hand. The whole text must
  // then be used up: "48000" is read, while "48000 Hz", "N/A" and an empty text give no value.
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Also used for durations and frame rates. from_chars accepts "inf" and "nan" too, so a value
// returned here need not be finite; a number beyond double's range gives no value.
std::optional<double> parseFloat(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.starts_with('+')) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The offset is added before the fraction is cut off: 0 truncates and 0.5 rounds a time that is
// not negative. For 12.3456 s the sum is 12345.6 or 12346.1, giving 12345 or 12346.
int64_t millis(double seconds, double round) {
  double ms = seconds * 1000 + round;
  // A double that is not finite or does not fit must not be cast to int64_t, which is undefined.
  // The bound lies just below the largest int64_t, about 9.22e18.
  if (!std::isfinite(ms) || std::fabs(ms) >= 9.2e18) return 0;
  return int64_t(ms);
}

// Prefers the stream's own bit rate and then falls back to the tags. An unreadable or zero value
// passes to the next source: no bit_rate, BPS-eng "0" and BPS "640000" give 640000.
int64_t streamBitrate(const Stream& s) {
  if (auto v = atoi(s.bitRate); v && *v > 0) return *v;
  if (auto v = atoi(s.bpsEng); v && *v >= 1) return *v;
  return atoi(s.bps).value_or(0);
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // A first character that is not blank was found, so the search for the last one succeeds as
  // well.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::vector<mediafacts::ProbedChapter> chaptersOf(const std::vector<Chapter>& in) {
  std::vector<mediafacts::ProbedChapter> out;
  for (const Chapter& c : in) {
    auto start = parseFloat(c.start), end = parseFloat(c.end);
    // Written as a negated "less than" so that a nan time is dropped too, together with empty and
    // reversed chapters.
    if (!start || !end || *start < 0 || !(*start < *end)) continue;
    mediafacts::ProbedChapter ch;
    // Numbers the chapters that are kept, without gaps: if the second of three is dropped, the
    // others get 0 and 1, whatever ids ffprobe gave them.
    ch.Idx = int(out.size());
    ch.StartMs = millis(*start, 0.5);
    ch.EndMs = millis(*end, 0.5);
    ch.Title = std::string(trimSpace(c.title));
    out.push_back(std::move(ch));
  }
  return out;
}

// Turns ffprobe's raw stream into the stored record. The fields up to the title are set for every
// stream type; those in the audio and video branches keep their defaults for the other types.
mediafacts::ProbedStream streamRecord(const Stream& s) {
  mediafacts::ProbedStream r;
  r.Index = int(s.index);
  r.Type = s.codecType;
  r.Codec = s.codecName;
  r.Language = lang::Normalize(s.language);
  r.Profile = s.profile;
  r.Channels = int(s.channels);
  r.Width = int(s.width);
  r.Height = int(s.height);
  r.Bitrate = streamBitrate(s);
  r.Level = int(s.level);
  // 0 stands for unknown here. For video the pixel format is then asked below, so yuv420p10le
  // without bits_per_raw_sample still gives 10.
  r.BitDepth = int(atoi(s.bitsPerRawSample).value_or(0));
  r.FrameRate = parseRate(s.avgFrameRate);
  r.ColorTransfer = s.colorTransfer;
  r.ColorPrimaries = s.colorPrimaries;
  r.Default = s.isDefault == 1;
  r.Forced = s.forced == 1;
  r.HearingImpaired = s.hearingImpaired == 1;
  r.AttachedPic = s.attachedPic == 1;
  r.Title = s.title;
  if (s.codecType == "audio") {
    r.SampleRate = int(atoi(s.sampleRate).value_or(0));
    r.ChannelLayout = s.channelLayout;
  }
  if (s.codecType == "video") {
    if (r.BitDepth == 0) r.BitDepth = bitDepthOf(s.pixFmt);
    r.ColorSpace = s.colorSpace;
    r.ColorRange = s.colorRange;
    r.PixFmt = s.pixFmt;
    r.CodecTag = sampleEntryTag(s.codecTag);
    r.CodedWidth = int(s.codedWidth);
    r.CodedHeight = int(s.codedHeight);
    r.RefFrames = int(s.refs);
    r.ChromaLocation = s.chromaLocation;
    r.FieldOrder = s.fieldOrder;
    r.SampleAspectRatio = s.sampleAspectRatio;
    for (const SideData& d : s.sideData) {
      // The type is compared with ffprobe's exact wording, so a different wording would silently
      // leave these facts unset. HDR10+ is not looked for here; it comes from the frames, through
      // parseFrameSideData.
      if (d.type == "DOVI configuration record") {
        r.DVProfile = int(d.dvProfile);
        r.DVLevel = int(d.dvLevel);
        r.DVBLCompatID = int(d.dvBLCompat);
        r.DVRPU = d.rpu == 1;
        r.DVEL = d.el == 1;
        r.DVBL = d.bl == 1;
      } else if (d.type == "Mastering display metadata" || d.type == "Content light level metadata") {
        r.HDRMetadata = true;
      }
    }
  }
  return r;
}

}  // namespace

// Works in two steps: the whole document is first read into the raw shapes, and only when that
// succeeds are the facts built from them, so a type error gives no partial result.
base::Result<Result> parseProbe(std::string_view output) {
  auto doc = parseJSON(output);
  if (!doc) return base::Fail(doc.error());
  Format format;
  std::vector<Stream> streams;
  std::vector<Chapter> chapters;
  auto read = readObject(*doc, "",
                         {{"format", Setter([&format](const json::value& f, const std::string& w) {
                             return readObject(f, w,
                                               {{"format_name", text(format.name)},
                                                {"duration", text(format.duration)},
                                                {"bit_rate", text(format.bitRate)}});
                           })},
                          {"streams", list<Stream>(streams, readStream)},
                          {"chapters", list<Chapter>(chapters, readChapter)}});
  if (!read) return base::Fail(read.error());

  Result res;
  // ffprobe lists the names of one demuxer with commas: "mov,mp4,m4a" gives "mov". Without a
  // comma, find returns npos and the whole name is taken.
  res.Container = format.name.substr(0, format.name.find(','));
  // The duration is cut to whole milliseconds, while chapter times are rounded. An unreadable
  // duration leaves the field at its default.
  if (auto d = parseFloat(format.duration)) res.DurationMs = millis(*d, 0);
  res.Bitrate = atoi(format.bitRate).value_or(0);
  res.Chapters = chaptersOf(chapters);
  for (const Stream& s : streams) {
    // Data and attachment streams are left out, but the others keep ffprobe's numbering in Index,
    // so Index need not equal the position in Streams.
    if (s.codecType != "video" && s.codecType != "audio" && s.codecType != "subtitle") continue;
    res.Streams.push_back(streamRecord(s));
    const mediafacts::ProbedStream& r = res.Streams.back();
    // The first match of each kind wins, with an empty codec meaning none found yet. A cover at 0,
    // hevc at 1 and aac at 2 give AttachedPicIndex 0, video hevc and audio aac. A second cover
    // matches no branch for video, so it cannot pass for the main picture.
    if (r.AttachedPic && res.AttachedPicIndex == -1) {
      res.AttachedPicIndex = r.Index;
    } else if (r.Type == "video" && !r.AttachedPic && res.VideoCodec.empty()) {
      res.VideoCodec = r.Codec;
      res.Width = r.Width;
      res.Height = r.Height;
    } else if (r.Type == "audio" && res.AudioCodec.empty()) {
      res.AudioCodec = r.Codec;
    }
  }
  return res;
}

// Uses the same reader and filter as parseProbe, so both number and time the chapters alike. A
// document without a chapters key gives an empty list, not an error.
base::Result<std::vector<mediafacts::ProbedChapter>> parseChapters(std::string_view output) {
  auto doc = parseJSON(output);
  if (!doc) return base::Fail(doc.error());
  std::vector<Chapter> chapters;
  if (auto r = readObject(*doc, "", {{"chapters", list<Chapter>(chapters, readChapter)}}); !r)
    return base::Fail(r.error());
  return chaptersOf(chapters);
}

// One frame with the wanted side data is enough, and nothing resets a flag. Frames without side
// data, or no frames at all, give false for both and still count as success.
base::Result<FrameSideData> parseFrameSideData(std::string_view output) {
  auto doc = parseJSON(output);
  if (!doc) return base::Fail(doc.error());
  std::vector<std::vector<SideData>> frames;
  auto readFrame = [](const json::value& v, const std::string& w, std::vector<SideData>& d) {
    return readObject(v, w, {{"side_data_list", sideDataList(d)}});
  };
  if (auto r = readObject(*doc, "", {{"frames", list<std::vector<SideData>>(frames, readFrame)}}); !r)
    return base::Fail(r.error());
  FrameSideData out;
  for (const auto& frame : frames)
    for (const SideData& d : frame) {
      if (d.type == "HDR Dynamic Metadata SMPTE2094-40 (HDR10+)") out.hdr10Plus = true;
      if (d.type == "Mastering display metadata" || d.type == "Content light level metadata") out.hdrMetadata = true;
    }
  return out;
}

std::string sampleEntryTag(std::string_view text) {
  // ffprobe prints bytes it cannot show in brackets, so an absent tag arrives as "[0][0][0][0]",
  // twelve characters long, and is turned away here.
  if (text.size() != 4) return "";
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return "";
  return std::string(text);
}

int bitDepthOf(std::string_view pixFmt) {
  if (pixFmt.empty()) return 0;
  if (pixFmt == "p010" || pixFmt == "p010le" || pixFmt == "p010be") return 10;
  if (pixFmt == "p012le" || pixFmt == "p012be") return 12;
  if (pixFmt == "p016le" || pixFmt == "p016be") return 16;
  // The depth is the run of digits just before the byte order suffix: yuv420p10le loses "le", the
  // scan back stops at "p", and "10" is left. The 420 is not reached.
  if (pixFmt.size() > 2 && (pixFmt.ends_with("le") || pixFmt.ends_with("be"))) {
    std::string_view body = pixFmt.substr(0, pixFmt.size() - 2);
    std::size_t start = body.size();
    while (start > 0 && body[start - 1] >= '0' && body[start - 1] <= '9') --start;
    if (start < body.size()) {
      int depth = 0;
      auto digits = body.substr(start);
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), depth);
      // Digits outside 9 to 16 are not taken as a depth: rgb565le yields 565 and falls through to
      // 8, as does yuv420p, which has no suffix.
      if (ec == std::errc() && depth >= 9 && depth <= 16) return depth;
    }
  }
  return 8;
}

// ffprobe writes rates as fractions: "24000/1001" gives about 23.976. It writes "0/0" for an
// unknown rate, which the check for a zero divisor turns into 0 instead of nan.
double parseRate(std::string_view text) {
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    auto num = parseFloat(text.substr(0, slash)), den = parseFloat(text.substr(slash + 1));
    if (!num || !den || *den == 0) return 0;
    return *num / *den;
  }
  return parseFloat(text).value_or(0);
}

}  // namespace orvo::analyze
