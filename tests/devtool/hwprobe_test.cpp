/*
 * Runs the devtool's hwprobe command and checks the JSON report it prints. Fake tools stand in for
 * ffmpeg and are set up before the command starts, which gets their path through --ffmpeg. The
 * ranking test also passes a made-up device tree through --root, and the folder test controls the
 * environment variables through env.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "hw_fakes.h"
#include "media_fixtures.h"
#include "temp_dir.h"

namespace {

using orvo::testing::DeviceTree;
using orvo::testing::FakeTools;
using orvo::testing::TempDir;

TEST(DevtoolHWProbe, RanksAFakeTree) {
  TempDir t;
  FakeTools fake(t / "bin");
  fake.inventory({"vaapi", "qsv"}, {"libx264", "h264_vaapi", "h264_qsv", "hevc_qsv"},
                 {"zscale", "subtitles", "scale_vaapi", "vpp_qsv"});
  fake.vainfo({{"renderD128", "vainfo: Driver version: Intel iHD driver for Intel(R) Gen Graphics - 24.1.0 ()\n"}});
  // The AMD node decodes nothing, so the Intel node's VA-API device ranks above it.
  DeviceTree tree(t / "root");
  // The AMD node is created first and still has to come last in the report, so the order of
  // creation cannot explain the ranking.
  tree.renderNode("renderD129", "0x1002");
  tree.renderNode("renderD128", "0x8086");
  // The text to match includes -hwaccel after the AMD device, so it singles out the decoding runs
  // on that node.
  fake.on("vaapi=va:" + tree.node("renderD129") + " -filter_hw_device va -hwaccel ", "1");
  auto out = orvo::testmedia::CaptureCommand(
      {ORVO_DEVTOOL, "hwprobe", "--ffmpeg", fake.ffmpeg(), "--root", tree.root().string()});
  ASSERT_EQ(out.status, 0) << out.err;
  auto report = boost::json::parse(out.out).as_object();
  std::vector<std::string> ids;
  for (auto& d : report.at("hwDevices").as_array()) ids.emplace_back(d.at("id").as_string());
  // One render node can yield several devices: the Intel node is listed for QSV and again for
  // VA-API.
  EXPECT_EQ(ids, (std::vector<std::string>{"qsv:" + tree.node("renderD128"), "vaapi:" + tree.node("renderD128"),
                                           "vaapi:" + tree.node("renderD129")}));
  auto& first = report.at("hwDevices").at(0);
  // The short name comes from the driver line given to vainfo above. The AMD node has no such line
  // and gets a label made from its vendor.
  EXPECT_EQ(first.at("label"), "Intel iHD · renderD128");
  EXPECT_EQ(first.at("encoders"), boost::json::parse(R"(["h264_qsv","hevc_qsv"])"));
  EXPECT_EQ(first.at("scale"), true);
  EXPECT_EQ(report.at("hwDevices").at(2).at("label"), "AMD GPU · renderD129");
  EXPECT_EQ(report.at("hwDevices").at(2).at("decode"), false);
  // The active device is the first in the ranking. Of its two encoders the H.264 one is chosen.
  EXPECT_EQ(report.at("hwActive"),
            boost::json::parse(R"({"deviceId":")" + ids[0] + R"(","decode":true,"encoder":"h264_qsv"})"));
  EXPECT_EQ(report.at("hwEncoder"), "h264_qsv");
  EXPECT_EQ(report.at("ffmpegVersion"), "6.1.1-fake");
}

// The transcode folder is the one a server on the same data directory and environment uses, and
// finding it creates nothing in the data directory.
TEST(DevtoolHWProbe, ReportsTheServersTranscodeFolder) {
  TempDir t;
  FakeTools fake(t / "bin");
  fake.inventory({}, {"libx264"}, {});
  std::filesystem::create_directories(t / "fresh");
  std::filesystem::create_directories(t / "configured");
  std::ofstream(t / "configured" / "config.toml") << "[media]\ntranscode_dir = \"/srv/transcode\"\n";
  // An empty transcodeVar leaves the variable unset. The cases show the precedence: the variable
  // beats config.toml, and without either the folder is cache/transcode under the data directory.
  struct Case {
    std::string dataDir, transcodeVar, want;
  } cases[] = {
      {(t / "fresh").string(), "", (t / "fresh" / "cache" / "transcode").string()},
      {(t / "configured").string(), "", "/srv/transcode"},
      {(t / "configured").string(), "/var/tmp/orvo", "/var/tmp/orvo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dataDir + " " + c.transcodeVar);
    // Values inherited from the shell that runs the tests would override the cases, so env removes
    // them before the wanted ones are set.
    std::vector<std::string> argv = {"env", "-u", "ORVO_TRANSCODE_DIR", "-u", "ORVO_FFMPEG"};
    argv.push_back("ORVO_DATA_DIR=" + c.dataDir);
    if (!c.transcodeVar.empty()) argv.push_back("ORVO_TRANSCODE_DIR=" + c.transcodeVar);
    for (const char* a : {ORVO_DEVTOOL, "hwprobe", "--ffmpeg"}) argv.emplace_back(a);
    argv.push_back(fake.ffmpeg());
    auto out = orvo::testmedia::CaptureCommand(argv);
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(boost::json::parse(out.out).at("tempDir").at("default"), boost::json::value(c.want));
  }
  // The first case reported a folder below this one, yet neither it nor its parent may have been
  // made.
  EXPECT_TRUE(std::filesystem::is_empty(t / "fresh"));
}

TEST(DevtoolHWProbe, RejectsUnknownFlags) {
  auto out = orvo::testmedia::CaptureCommand({ORVO_DEVTOOL, "hwprobe", "--gpu"});
  EXPECT_EQ(out.status, 2);
}

}  // namespace
