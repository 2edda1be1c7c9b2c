// A stored video stream row as the playback decision sees it: what is not a plain copy of a
// column (the bit rate in kbit/s, Dolby Vision only with a profile and its flags in order, absent
// facts as zero or empty).
#include <gtest/gtest.h>

#include "store/item_rows.h"

namespace orvo::store {
namespace {

TEST(DecisionVideo, ConvertsBitRateAndDolbyVision) {
  struct Case {
    std::string name;
    std::optional<int64_t> bitrate, dvProfile;
    int wantKbps;
    std::optional<decision::DolbyVision> wantDV;
  };
  const Case cases[] = {
      {"no bit rate", std::nullopt, std::nullopt, 0, std::nullopt},
      {"1999 bit/s", 1999, std::nullopt, 1, std::nullopt},
      {"19999999 bit/s", 19999999, std::nullopt, 19999, std::nullopt},
      {"Dolby Vision profile 0", 8000, 0, 8, std::nullopt},
      {"Dolby Vision profile 8", 8000, 8, 8, decision::DolbyVision{8, 6, 1, true, false, true}},
  };
  for (const Case& c : cases) {
    StreamRow row;
    row.Index = 2;
    row.Bitrate = c.bitrate;
    row.DVProfile = c.dvProfile;
    row.DVLevel = 6;
    row.DVBLCompatID = 1;
    row.DVRPU = row.DVBL = true;  // and no enhancement layer: the flags keep their places
    decision::VideoStream v = row.DecisionVideo(3);
    EXPECT_EQ(v.BitrateKbps, c.wantKbps) << c.name;
    EXPECT_EQ(v.DV, c.wantDV) << c.name;
    EXPECT_EQ(v.Index, 2) << c.name;
    EXPECT_EQ(v.ProbeVersion, 3) << c.name;
    EXPECT_EQ(v.Codec, "") << c.name;
    EXPECT_EQ(v.Level, 0) << c.name;
  }
}

}  // namespace
}  // namespace orvo::store
