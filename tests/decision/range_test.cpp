// Video ranges, the range and tag questions of the built-in profiles, and the codec strings.
#include <gtest/gtest.h>

#include "builtin_profiles.h"
#include "decision/codec_tags.h"
#include "decision/range.h"
#include "decision/subtitle_kind.h"

namespace orvo::decision {

// gtest finds PrintTo by argument-dependent lookup in the namespace of the printed type, so both
// overloads stay outside the unnamed namespace. Without them a failed comparison would not show
// the range in readable form.
void PrintTo(const VideoRange& r, std::ostream* os) { *os << r.Name << (r.HDR ? " (HDR)" : ""); }
void PrintTo(const RangeAllowance& a, std::ostream* os) {
  *os << "allowed " << a.Allowed << ", strip DoVi " << a.StripDoVi << ", strip HDR10+ " << a.StripHDR10Plus;
}

namespace {

// Builds a Main 10 stream with BT.2020 colours, as probed by version 2. The probe version matters
// when the transfer is empty: at 2 the stream counts as SDR, at 1 it is taken for HDR10.
VideoStream hevc(std::string transfer, std::string space = "bt2020nc", std::string primaries = "bt2020") {
  VideoStream v;
  v.Codec = "hevc";
  v.Profile = "Main 10";
  v.ColorTransfer = std::move(transfer);
  v.ColorSpace = std::move(space);
  v.ColorPrimaries = std::move(primaries);
  v.ProbeVersion = 2;
  return v;
}

// The 6 is the Dolby Vision level, and the false is the enhancement layer flag. That flag stays
// false even in the profile 7 cases, so their "WithEL" names come from the profile number and not
// from the flag.
VideoStream withDV(VideoStream v, int profile, int compat, bool rpu = true, bool bl = true) {
  v.DV = DolbyVision{profile, 6, compat, rpu, false, bl};
  return v;
}

// Takes and returns a copy, so it can wrap withDV and leaves the caller's stream as it was.
VideoStream withHDR10Plus(VideoStream v) {
  v.HDR10Plus = true;
  return v;
}

// Case names such as "8.1" mean Dolby Vision profile 8 with compatibility id 1. The id says which
// base layer to expect, and a transfer, colour space or primaries that contradict it turn the
// range into DOVIInvalid.
TEST(RangeOf, ClassifiesStreams) {
  VideoStream h264;
  h264.Codec = "h264";
  h264.ColorTransfer = "bt709";
  VideoStream oldProbe = hevc("");
  // The same stream as newProbe apart from the version: an old probe that reports no transfer is
  // not believed, and Main 10 then stands for HDR10.
  oldProbe.ProbeVersion = 1;
  VideoStream newProbe = hevc("");
  VideoStream staticMeta = hevc("");
  // Static HDR metadata makes up for the missing transfer, giving HDR10. It is not enough for a
  // Dolby Vision 8.1 record, which needs the transfer itself and otherwise becomes DOVIInvalid.
  staticMeta.HDRMetadata = true;
  VideoStream tagOnly = hevc("smpte2084");
  // A Dolby Vision tag without a record rules out the HDR10 reading of the PQ transfer, so the
  // expected range is SDR.
  tagOnly.CodecTag = "dvh1";
  VideoStream capitals = withHDR10Plus(hevc("SMPTE2084"));

  struct Case {
    std::string name;
    std::optional<VideoStream> video;
    VideoRange want;
  };
  // The second value of a range tells whether it is HDR. For DOVIInvalid it depends on the stream:
  // "8.6" with a PQ transfer is HDR, "8.6 without transfer" is not. The compatible SDR ranges, 8.2
  // and 10.2, are not HDR either.
  const Case cases[] = {
      {"no stream", std::nullopt, {"Unknown", false}},
      {"bt709", h264, {"SDR", false}},
      {"PQ", hevc("smpte2084"), {"HDR10", true}},
      {"PQ in capitals with HDR10+", capitals, {"HDR10Plus", true}},
      {"HLG", hevc("arib-std-b67"), {"HLG", true}},
      {"old probe, Main 10, no transfer", oldProbe, {"HDR10", true}},
      {"new probe, Main 10, no transfer", newProbe, {"SDR", false}},
      {"no transfer, static metadata", staticMeta, {"HDR10", true}},
      {"8.1 consistent", withDV(hevc("smpte2084"), 8, 1), {"DOVIWithHDR10", true}},
      {"8.1 primaries bt709", withDV(hevc("smpte2084", "bt2020nc", "bt709"), 8, 1), {"DOVIInvalid", true}},
      {"8.1 space in capitals", withDV(hevc("smpte2084", "BT2020NC", "BT2020"), 8, 1), {"DOVIWithHDR10", true}},
      {"8.1 with HDR10+", withHDR10Plus(withDV(hevc("smpte2084"), 8, 1)), {"DOVIWithHDR10Plus", true}},
      {"8.1 transfer only inferred", withDV(staticMeta, 8, 1), {"DOVIInvalid", true}},
      {"8.2", withDV(hevc("bt709", "bt709", "bt709"), 8, 2), {"DOVIWithSDR", false}},
      {"8.4 consistent", withDV(hevc("arib-std-b67"), 8, 4), {"DOVIWithHLG", true}},
      {"8.4 with a PQ transfer", withDV(hevc("smpte2084"), 8, 4), {"DOVIInvalid", true}},
      {"8.6", withDV(hevc("smpte2084"), 8, 6), {"DOVIInvalid", true}},
      {"8.6 without transfer", withDV(newProbe, 8, 6), {"DOVIInvalid", false}},
      {"5", withDV(hevc(""), 5, 0), {"DOVI", true}},
      {"7", withDV(hevc("smpte2084"), 7, 6), {"DOVIWithEL", true}},
      {"7 with HDR10+", withHDR10Plus(withDV(hevc("smpte2084"), 7, 6)), {"DOVIWithELHDR10Plus", true}},
      {"7 inconsistent", withDV(hevc("smpte2084", "bt709"), 7, 6), {"DOVIInvalid", true}},
      {"10.0", withDV(hevc(""), 10, 0), {"DOVI", true}},
      {"10.1", withDV(hevc("smpte2084"), 10, 1), {"DOVIWithHDR10", true}},
      {"10.2", withDV(hevc(""), 10, 2), {"DOVIWithSDR", false}},
      {"10.4", withDV(hevc("arib-std-b67"), 10, 4), {"DOVIWithHLG", true}},
      {"10.6", withDV(hevc("arib-std-b67"), 10, 6), {"DOVIInvalid", true}},
      {"profile 4 is none of ours", withDV(hevc("smpte2084"), 4, 1), {"HDR10", true}},
      {"profile 4 tagged dvhe",
       [] {
         auto v = withDV(hevc("smpte2084"), 4, 1);
         // Profile 4 is not a recognised Dolby Vision profile, so the untagged case above falls
         // back to HDR10. The dvhe tag blocks that fallback, as it does for a stream without a
         // record.
         v.CodecTag = "dvhe";
         return v;
       }(),
       {"SDR", false}},
      {"8.1 without RPU", withDV(hevc("smpte2084"), 8, 1, false), {"HDR10", true}},
      {"8.1 without RPU tagged dvh1",
       [] {
         auto v = withDV(hevc("smpte2084"), 8, 1, false);
         // A record without RPU is normally passed over, which leaves HDR10. With a dvh1 tag, in
         // either letter case, the record counts after all and 8.1 gives DOVIWithHDR10.
         v.CodecTag = "DVH1";
         return v;
       }(),
       {"DOVIWithHDR10", true}},
      {"tag dvh1 without a record", tagOnly, {"SDR", false}},
  };
  for (const Case& c : cases) EXPECT_EQ(RangeOf(c.video ? &*c.video : nullptr), c.want) << c.name;
}

// No stream or hdr = false gives "SDR", whatever the range is called. Otherwise an HLG transfer,
// in capitals here, gives "HLG", and the PQ stream gives "PQ". This is how DOVIInvalid, whose name
// says nothing about the base layer, gets either answer.
TEST(RangeSignal, NamesTheBaseLayerTransfer) {
  VideoStream pq = hevc("smpte2084"), hlg = hevc("ARIB-STD-B67");
  struct Case {
    const VideoStream* video;
    std::string range;
    bool hdr;
    std::string want;
  };
  const Case cases[] = {
      {nullptr, "HDR10", true, "SDR"},  {&pq, "HDR10", false, "SDR"},       {&pq, "HDR10", true, "PQ"},
      {&hlg, "HLG", true, "HLG"},       {&hlg, "DOVIWithHLG", true, "HLG"}, {&hlg, "DOVIInvalid", true, "HLG"},
      {&pq, "DOVIInvalid", true, "PQ"}, {&pq, "DOVI", true, "PQ"},          {&pq, "DOVIWithELHDR10Plus", true, "PQ"},
  };
  for (const Case& c : cases) EXPECT_EQ(RangeSignal(c.video, c.range, c.hdr), c.want) << c.range;
}

// Range names are compared with their letter case: "dovi" is not a Dolby Vision range here,
// although the range lists in RangeVerdict do accept it.
TEST(RangeNames, DolbyVisionAndHDR10Plus) {
  EXPECT_TRUE(IsDoViRange("DOVI"));
  EXPECT_TRUE(IsDoViRange("DOVIWithEL"));
  EXPECT_FALSE(IsDoViRange("DOV"));
  EXPECT_FALSE(IsDoViRange("dovi"));
  EXPECT_TRUE(HasHDR10Plus("DOVIWithELHDR10Plus"));
  EXPECT_FALSE(HasHDR10Plus("DOVIWithHDR10"));
  // Pins the length of the default list, so adding or removing a range there must be matched here.
  EXPECT_EQ(DefaultVideoRanges().size(), 11u);
}

const Profile& profile(const std::string& id) { return testing::BuiltIn(id); }

// A range that the codec's list holds is allowed as it is. Otherwise the answer depends on what
// can be stripped: the caps say which metadata can be removed, and the verdict says which removal
// the copy relies on.
TEST(ProfileRanges, RangeVerdict) {
  // The first flag of StripCaps is Dolby Vision and the second HDR10+. RangeAllowance puts Allowed
  // in front of the same two.
  const StripCaps none{}, doVi{true, false}, hdr10Plus{false, true}, both{true, true};
  // A profile whose HEVC list holds Dolby Vision but not the HDR10+ variants.
  Profile dvNoPlus;
  // The zeros set no level, depth or size limits and the tag list is empty, so the listed ranges
  // alone decide.
  dvNoPlus.CodecLimits = {{"hevc", 0, 0, 0, 0, {"HDR10", "DOVIWithHDR10", "DOVIWithEL"}, {}}};
  struct Case {
    const Profile* p;
    std::string codec, range, signal;
    StripCaps caps;
    RangeAllowance want;
  };
  const Profile *safari = &profile("web-safari"), *chrome = &profile("web-chrome"), *generic = &profile("generic");
  // For web-safari, DOVIWithEL passes only if Dolby Vision can be stripped. For dvNoPlus, plain
  // HDR10Plus passes through the HDR10 entry with nothing stripped, and DOVIWithHDR10Plus passes
  // with or without the HDR10+ cap, which just decides whether the strip is requested. DOVIInvalid
  // follows the signal: h264 on web-chrome is refused for PQ and allowed for SDR.
  const Case cases[] = {
      {safari, "hevc", "DOVIWithEL", "PQ", doVi, {true, true, false}},
      {safari, "hevc", "DOVIWithEL", "PQ", none, {false, false, false}},
      {safari, "hevc", "DOVIWithELHDR10Plus", "PQ", both, {true, true, false}},
      {safari, "hevc", "DOVIWithHDR10Plus", "PQ", both, {true, false, false}},
      {safari, "hevc", "DOVI", "PQ", none, {true, false, false}},
      {safari, "HEVC", "dovi", "PQ", none, {true, false, false}},  // the list ignores letter case
      {safari, "hevc", "DOVIInvalid", "PQ", doVi, {true, true, false}},
      {safari, "hevc", "DOVIInvalid", "PQ", none, {false, false, false}},
      {chrome, "h264", "HDR10", "PQ", both, {false, false, false}},
      {chrome, "h264", "HLG", "HLG", both, {false, false, false}},
      {chrome, "h264", "DOVIInvalid", "PQ", both, {false, false, false}},
      {chrome, "h264", "DOVIInvalid", "SDR", both, {true, false, false}},
      {chrome, "h264", "DOVIWithSDR", "SDR", none, {true, false, false}},
      {chrome, "h264", "Unknown", "SDR", none, {true, false, false}},
      {chrome, "h264", "HDR10Plus", "PQ", none, {false, false, false}},
      {chrome, "h264", "DOVIWithHLG", "HLG", none, {false, false, false}},
      {generic, "h264", "DOVI", "PQ", none, {false, false, false}},
      {generic, "h264", "HDR10Plus", "PQ", none, {true, false, false}},
      {generic, "h264", "DOVIWithEL", "PQ", none, {true, false, false}},
      {generic, "h264", "DOVIInvalid", "PQ", none, {true, false, false}},
      {generic, "h264", "NoSuchRange", "PQ", none, {false, false, false}},
      {generic, "hevc", "DOVI", "PQ", none, {true, false, false}},
      {&dvNoPlus, "hevc", "HDR10Plus", "PQ", none, {true, false, false}},
      {&dvNoPlus, "hevc", "DOVIWithHDR10Plus", "PQ", hdr10Plus, {true, false, true}},
      {&dvNoPlus, "hevc", "DOVIWithHDR10Plus", "PQ", none, {true, false, false}},
      {&dvNoPlus, "hevc", "DOVIWithELHDR10Plus", "PQ", hdr10Plus, {true, false, true}},
      {&dvNoPlus, "hevc", "DOVIWithELHDR10Plus", "PQ", doVi, {true, true, false}},
      {&dvNoPlus, "hevc", "DOVIWithHLG", "HLG", both, {false, false, false}},
      {&dvNoPlus, "hevc", "DOVIInvalid", "HLG", both, {false, false, false}},
      {&dvNoPlus, "hevc", "DOVIInvalid", "SDR", doVi, {true, true, false}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.p->RangeVerdict(c.codec, c.range, c.signal, c.caps), c.want) << c.p->ID << " " << c.range;
}

// Codec and tag are compared without regard to letter case. An empty tag passes even where a list
// exists, so a source whose tag is unknown is not refused.
TEST(ProfileRanges, TagAllowed) {
  EXPECT_TRUE(profile("web-chrome").TagAllowed("h264", "avc3"));
  EXPECT_FALSE(profile("web-safari").TagAllowed("h264", "avc3"));
  EXPECT_TRUE(profile("web-safari").TagAllowed("H264", "AVC1"));
  EXPECT_TRUE(profile("web-safari").TagAllowed("h264", ""));
  EXPECT_TRUE(profile("web-safari").TagAllowed("av1", "av01"));  // no limit lists tags for AV1
  EXPECT_TRUE(profile("generic").TagAllowed("hevc", "hev1"));
}

// For h264 the tag ends in hex digits for the profile and level: High is 64 and level 51 is 33,
// giving avc1.640033. Level 0 falls back to 41 (hex 29), and an unknown profile name gets the
// Baseline digits 42. For hevc a level of 5 is scaled by 30 to L150, while 51 and 153 are used
// unchanged.
TEST(CodecStrings, VideoTag) {
  struct Case {
    std::string codec, profile;
    int level, bitDepth;
    std::string want;
  };
  const Case cases[] = {
      {"h264", "High", 51, 8, "avc1.640033"},
      {"h264", "Main", 0, 8, "avc1.4d0029"},
      {"h264", "High 10", 40, 10, "avc1.6e0028"},
      {"h264", "Baseline", 30, 8, "avc1.42001e"},
      {"h264", "high", 51, 8, "avc1.420033"},  // profile names are exact
      {"hevc", "Main 10", 153, 10, "hvc1.2.4.L153.B0"},
      {"hevc", "Main", 51, 8, "hvc1.1.6.L51.B0"},
      {"hevc", "Main", 5, 8, "hvc1.1.6.L150.B0"},
      {"hevc", "Main 10", 0, 10, "hvc1.2.4.L41.B0"},
      {"av1", "Main", 0, 10, "av01.0.08M.10"},
      {"av1", "Main", 0, 8, "av01.0.08M.08"},
      {"vp9", "Profile 2", 0, 10, "vp09.02.10.10.01.09.16.09.01"},
      {"vp9", "Profile 0", 0, 8, "vp09.00.10.08"},
      {"mpeg2video", "Main", 8, 8, "mpeg2video"},
      {"HEVC", "Main", 120, 8, "HEVC"},  // codec names are exact
  };
  for (const Case& c : cases) EXPECT_EQ(VideoTag(c.codec, c.profile, c.level, c.bitDepth), c.want) << c.want;
}

// Profile and level are padded to two digits, and codecs other than av1 get dvh1, as h264 shows. A
// brand exists for an HDR10 or HLG base layer; DOVIWithSDR and plain DOVI yield an empty string.
// AudioTag also returns an empty string for an unknown codec, whereas VideoTag returns the codec
// name itself.
TEST(CodecStrings, DolbyVisionAndAudio) {
  EXPECT_EQ(DoViTag("hevc", 8, 6), "dvh1.08.06");
  EXPECT_EQ(DoViTag("av1", 10, 9), "dav1.10.09");
  EXPECT_EQ(DoViTag("h264", 5, 13), "dvh1.05.13");
  EXPECT_EQ(DoViBrand("DOVIWithHLG"), "db4h");
  EXPECT_EQ(DoViBrand("DOVIWithHDR10"), "db1p");
  EXPECT_EQ(DoViBrand("DOVIWithHDR10Plus"), "db1p");
  EXPECT_EQ(DoViBrand("DOVIWithSDR"), "");
  EXPECT_EQ(DoViBrand("DOVI"), "");
  const std::pair<std::string, std::string> audio[] = {{"aac", "mp4a.40.2"}, {"ac3", "ac-3"},  {"mp3", "mp4a.40.34"},
                                                       {"eac3", "ec-3"},     {"flac", "fLaC"}, {"opus", "Opus"},
                                                       {"dts", ""},          {"AAC", ""}};
  for (const auto& [codec, want] : audio) EXPECT_EQ(AudioTag(codec), want) << codec;
}

// Matching is exact, so "SubRip" has no kind here although RendersSubtitle accepts it. An empty
// result from ClassifySubtitle means neither text nor image.
TEST(SubtitleKinds, ExactCodecNames) {
  for (std::string_view c :
       {"ass", "srt", "ssa", "sami", "text", "subrip", "webvtt", "microdvd", "mov_text", "subviewer"})
    EXPECT_TRUE(IsTextSubtitle(c)) << c;
  for (std::string_view c : {"xsub", "dvb_subtitle", "dvd_subtitle", "hdmv_pgs_subtitle"})
    EXPECT_TRUE(IsImageSubtitle(c)) << c;
  for (std::string_view c : {"SubRip", "eia_608", "", "dvb_teletext"}) EXPECT_EQ(ClassifySubtitle(c), "") << c;
}

}  // namespace
}  // namespace orvo::decision
