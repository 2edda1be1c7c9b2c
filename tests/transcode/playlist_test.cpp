/*
 * Checks the text of HLS playlists by exact comparison. The Master tests build a plan, and
 * streamLine cuts the one variant line out of the result, so attribute order and quoting count as
 * well as values. The Variant tests compare whole playlists against head(), which fills the target
 * duration into a fixed header, followed by the expected segment entries.
 */
#include "transcode/playlist.h"

#include <gtest/gtest.h>

namespace orvo::transcode {
namespace {

// The stream line of a master playlist.
std::string streamLine(const decision::Plan& p) {
  // The tag must be present: if it is missing, at is npos and substr throws out_of_range.
  std::string m = Master(p, "tok");
  auto at = m.find("#EXT-X-STREAM-INF:");
  return m.substr(at, m.find('\n', at) - at);
}

TEST(Master, StreamLineFromThePlan) {
  struct Case {
    const char* name;
    decision::Plan plan;
    std::string line;
  };
  // The expected bandwidth equals 4000 kbps plus a tenth, 4400, plus 192 for audio: 4592000 bits
  // per second.
  decision::Plan transcode;
  transcode.TargetBitrateKbps = 4000;
  transcode.AudioBitrateKbps = 192;
  transcode.TargetWidth = 1280;
  transcode.TargetHeight = 720;
  transcode.FrameRate = 23.976023;
  transcode.VideoCodecTag = "avc1.64001f";
  transcode.AudioCodecTag = "mp4a.40.2";
  // With no target size set, the source size becomes the resolution; with no frame rate, that
  // attribute is left out.
  decision::Plan copy;
  copy.SourceWidth = 1920;
  copy.SourceHeight = 1080;
  copy.OutputRange = "PQ";
  copy.AudioCodecTag = "mp4a.40.2";
  copy.SupplementalCodecs = "dvh1.08.06/db1p";
  decision::Plan bare;
  decision::Plan quoted;
  quoted.VideoCodecTag = "a\"b\\c";
  for (const Case& c : {
           Case{"transcode", transcode,
                "#EXT-X-STREAM-INF:BANDWIDTH=4592000,RESOLUTION=1280x720,FRAME-RATE=23.976,VIDEO-RANGE=SDR,"
                "CODECS=\"avc1.64001f,mp4a.40.2\""},
           Case{"copy", copy,
                "#EXT-X-STREAM-INF:BANDWIDTH=8800000,RESOLUTION=1920x1080,VIDEO-RANGE=PQ,CODECS=\"mp4a.40.2\","
                "SUPPLEMENTAL-CODECS=\"dvh1.08.06/db1p\""},
           Case{"bare", bare, "#EXT-X-STREAM-INF:BANDWIDTH=8800000,VIDEO-RANGE=SDR"},
           Case{"quoted", quoted, "#EXT-X-STREAM-INF:BANDWIDTH=8800000,VIDEO-RANGE=SDR,CODECS=\"a\\\"b\\\\c\""},
       })
    EXPECT_EQ(streamLine(c.plan), c.line) << c.name;
}

TEST(Master, WholePlaylistCarriesTheEscapedToken) {
  // The token goes into a query string, so a space becomes + and a slash %2F.
  EXPECT_EQ(Master({}, "a b/c"),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-STREAM-INF:BANDWIDTH=8800000,VIDEO-RANGE=SDR\n"
            "v0/index.m3u8?token=a+b%2Fc\n");
  EXPECT_TRUE(Master({}, "").ends_with("v0/index.m3u8?token=\n"));
}

constexpr const char* kHead =
    "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n"
    "#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-MAP:URI=\"init.mp4?token=t\"\n";

// The header holds the token "t", so callers must pass that same token to Variant.
std::string head(int target) {
  std::string h = kHead;
  return h.replace(h.find("{}"), 2, std::to_string(target));
}

TEST(Variant, UniformSegmentsAndGrids) {
  // 20000 ms in 6 s steps gives three full segments and a 2 s remainder.
  EXPECT_EQ(Variant(nullptr, 20000, 6, false, "t"),
            head(6) +
                "#EXTINF:6.000000,\nseg-0.m4s?token=t\n#EXTINF:6.000000,\nseg-1.m4s?token=t\n"
                "#EXTINF:6.000000,\nseg-2.m4s?token=t\n#EXTINF:2.000000,\nseg-3.m4s?token=t\n#EXT-X-ENDLIST\n");
  EXPECT_TRUE(Variant(nullptr, 20000, 6, true, "t").starts_with(head(12))) << "a copied video doubles the target";
  // A zero duration still yields one segment, of 1 ms.
  EXPECT_EQ(Variant(nullptr, 0, 6, false, "t"), head(6) + "#EXTINF:0.001000,\nseg-0.m4s?token=t\n#EXT-X-ENDLIST\n");
  // The bounds give 4, 6.5 and 1.5 s; the longest sets the target to 7, even for copied video.
  SegmentGrid grid{{0, 4000, 10500}, 12000};
  EXPECT_EQ(Variant(&grid, 12000, 6, true, "t"),
            head(7) +
                "#EXTINF:4.000000,\nseg-0.m4s?token=t\n#EXTINF:6.500000,\nseg-1.m4s?token=t\n"
                "#EXTINF:1.500000,\nseg-2.m4s?token=t\n#EXT-X-ENDLIST\n");
}

}  // namespace
}  // namespace orvo::transcode
