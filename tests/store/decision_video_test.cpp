// A stored video stream row as the playback decision sees it.
#include <gtest/gtest.h>

#include "store/item_rows.h"

namespace orvo::store {
namespace {

TEST(DecisionVideo, CarriesTheDecisionFacts) {
  StreamRow row;
  row.Index = 0;
  row.Type = "video";
  row.Codec = "hevc";
  row.Profile = "Main 10";
  row.Level = 153;
  row.BitDepth = 10;
  row.Width = 3840;
  row.Height = 2160;
  row.Bitrate = 19999999;
  row.FrameRate = 23.976;
  row.ColorTransfer = "smpte2084";
  row.ColorPrimaries = "bt2020";
  row.ColorSpace = "bt2020nc";
  row.ColorRange = "tv";
  row.PixFmt = "yuv420p10le";
  row.CodecTag = "dvh1";
  row.DVProfile = 8;
  row.DVLevel = 6;
  row.DVBLCompatID = 1;
  row.DVRPU = row.DVBL = true;
  row.HDR10Plus = true;
  row.HDRMetadata = true;

  decision::VideoStream v = row.DecisionVideo(3);
  decision::VideoStream want;
  want.Codec = "hevc";
  want.Profile = "Main 10";
  want.Level = 153;
  want.BitDepth = 10;
  want.Width = 3840;
  want.Height = 2160;
  want.BitrateKbps = 19999;
  want.FrameRate = 23.976;
  want.ColorTransfer = "smpte2084";
  want.ColorPrimaries = "bt2020";
  want.ColorSpace = "bt2020nc";
  want.CodecTag = "dvh1";
  want.DV = decision::DolbyVision{8, 6, 1, true, false, true};
  want.HDR10Plus = true;
  want.HDRMetadata = true;
  want.ProbeVersion = 3;
  EXPECT_EQ(v, want);
}

TEST(DecisionVideo, AbsentFactsBecomeZeroOrEmpty) {
  struct Case {
    std::string name;
    std::optional<int64_t> bitrate, dvProfile;
    int wantKbps;
    bool wantDV;
  };
  const Case cases[] = {
      {"no bit rate", std::nullopt, std::nullopt, 0, false},
      {"1999 bit/s", 1999, std::nullopt, 1, false},
      {"Dolby Vision profile 0", 8000, 0, 8, false},
      {"Dolby Vision profile 5", 8000, 5, 8, true},
  };
  for (const Case& c : cases) {
    StreamRow row;
    row.Index = 2;
    row.Bitrate = c.bitrate;
    row.DVProfile = c.dvProfile;
    decision::VideoStream v = row.DecisionVideo(1);
    EXPECT_EQ(v.BitrateKbps, c.wantKbps) << c.name;
    EXPECT_EQ(v.DV.has_value(), c.wantDV) << c.name;
    EXPECT_EQ(v.Index, 2) << c.name;
    EXPECT_EQ(v.Codec, "") << c.name;
    EXPECT_EQ(v.Level, 0) << c.name;
  }
}

}  // namespace
}  // namespace orvo::store
