#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "capture_log.h"
#include "hw_fakes.h"
#include "pref_map.h"
#include "temp_dir.h"
#include "toolrun/runner.h"
#include "transcode/capabilities.h"
#include "transcode/hw_probe.h"
#include "transcode/manager.h"
#include "transcode/startup_probe.h"

namespace orvo::transcode {
namespace {

namespace fs = std::filesystem;
using testing::CaptureLogger;
using testing::DeviceTree;
using testing::FakeTools;
using ::testing::HasSubstr;
using testing::TempDir;

// Deliberately not in alphabetical order: the inventory test compares against a sorted set, so the
// order of the listing must not matter.
const std::vector<std::string> allAccels = {"vdpau", "cuda", "vaapi", "qsv"};
const std::vector<std::string> allEncoders = {"libx264",  "libx265",  "h264_vaapi", "hevc_vaapi",
                                              "h264_qsv", "hevc_qsv", "h264_nvenc", "hevc_nvenc"};
const std::vector<std::string> allFilters = {"zscale",        "subtitles", "scale_vaapi", "tonemap_vaapi",
                                             "overlay_vaapi", "vpp_qsv",   "scale_cuda",  "tonemap_cuda"};

// The expected label is the text before " driver", here "Intel iHD". The surrounding version and
// profile lines check that the driver line is found among others.
constexpr const char* iHD =
    "libva info: VA-API version 1.20.0\nvainfo: Driver version: Intel iHD driver for Intel(R) "
    "Gen Graphics - 24.1.0 ()\nvainfo: Supported profile and entrypoints\n";
// For Mesa the useful name is the card, which stands between " for " and the opening bracket, so
// the expected label is "AMD Radeon RX 6600" and not the driver's own name.
constexpr const char* mesa =
    "vainfo: Driver version: Mesa Gallium driver 23.2.1 for AMD Radeon RX 6600 (radeonsi, "
    "navi23, LLVM 15.0.7, DRM 3.54)\n";

// Shared set-up, built anew for every test and every table case. Member order matters: the
// temporary folder comes first because the fake tools and the device tree are placed inside it,
// and the spawner comes before the runner that is constructed from it. Members are destroyed in
// reverse, so the folder goes last.
struct ProbeFixture {
  TempDir t;
  FakeTools fake{t / "bin"};
  DeviceTree tree{t / "root"};
  toolrun::Spawner spawner;
  toolrun::Runner tools{spawner, std::nullopt};
  std::pair<std::shared_ptr<testing::CaptureLog>, base::Logger> log = CaptureLogger();

  // Tests later call fs::is_empty on this folder, which throws if the path does not exist, so it
  // has to be there even when a probe makes no clip.
  ProbeFixture() { fs::create_directories(t / "clips"); }

  // The probe environment of the fake tree: tools found in the fake folder only.
  ProbeEnv env() const {
    // Moves the default environment's lookups below the fake root, which is why the expected
    // device ids carry paths from the tree instead of plain /dev paths.
    ProbeEnv e = defaultProbeEnv(fake.ffmpeg()).Under(tree.root().string());
    fs::path bin = fake.dir();
    // The folder is captured by value because the returned environment outlives this call. A tool
    // absent from the fake folder gives nullopt, even if the host has it installed.
    e.LookPath = [bin](std::string_view name) -> std::optional<std::string> {
      fs::path p = bin / name;
      return fs::exists(p) ? std::optional(p.string()) : std::nullopt;
    };
    e.ClipDir = (t / "clips").string();
    e.Log = log.second;
    return e;
  }
  FfInventory inv() const {
    // Uses EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
    // returns a value. After a failure the caller goes on with an empty inventory, and the test is
    // still marked as failed.
    auto r = inventory(base::Context(), tools, fake.ffmpeg());
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(FfInventory{});
  }
};

TEST(HWInventory, ParsesListingsAndSkipsHeadings) {
  ProbeFixture f;
  f.fake.inventory(allAccels, allEncoders, allFilters, {"hevc_metadata", "dovi_rpu"});
  // Rules are matched against part of the command line; the spaces around the text keep it from
  // matching inside a longer argument. The option is expected back as filter and name joined by a
  // colon, without the leading dash: "hevc_metadata:remove_dovi".
  f.fake.on(" -h bsf=hevc_metadata ", "0", "Bit stream filter hevc_metadata\n  -remove_dovi       <boolean>\n");
  FfInventory inv = f.inv();
  EXPECT_EQ(inv.hwaccels, (std::set<std::string, std::less<>>{"cuda", "qsv", "vaapi", "vdpau"}));
  // Comparing sizes catches heading lines taken for entries: one stray heading would make the
  // count larger than the list that was scripted.
  EXPECT_EQ(inv.encoders.size(), allEncoders.size());
  EXPECT_EQ(inv.filters.size(), allFilters.size());
  EXPECT_EQ(inv.bsfOpts, (std::set<std::string, std::less<>>{"hevc_metadata:remove_dovi"}));
  EXPECT_EQ(versionOf("ffmpeg version 6.1.1-fake Copyright"), "6.1.1-fake");
  // The version is taken only from text that names ffmpeg itself; another tool's banner gives an
  // empty string rather than a wrong version.
  EXPECT_EQ(versionOf("ffprobe version 6.1"), "");
  for (const auto& call : f.fake.calls()) EXPECT_THAT(call, ::testing::StartsWith("-hide_banner "));
}

TEST(HWInventory, FailedListingFailsWithTheFlag) {
  ProbeFixture f;
  // One failing listing is enough to fail the whole inventory. The error must name the flag and
  // the exit status, so the 3 set here has to reappear in the message.
  f.fake.on(" -filters ", "3");
  auto r = inventory(base::Context(), f.tools, f.fake.ffmpeg());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ffmpeg -filters: exit status 3");
}

TEST(HWProbe, VainfoLabels) {
  EXPECT_EQ(labelFromVainfo(iHD), "Intel iHD");
  EXPECT_EQ(labelFromVainfo("Driver version: Intel i965 driver for Intel(R) Haswell - 2.4.1"), "Intel i965");
  EXPECT_EQ(labelFromVainfo(mesa), "AMD Radeon RX 6600");
  // Labels are cut at 40 characters: 60 go in and 40 come out. This line has no " driver" or " for
  // " to split at, so the whole text after the prefix is used.
  EXPECT_EQ(labelFromVainfo("vainfo: Driver version: " + std::string(60, 'x')), std::string(40, 'x'));
  // Output without a driver line yields an empty label, which leaves the caller to choose a
  // general name such as "GPU".
  EXPECT_EQ(labelFromVainfo("vaInitialize failed with error code -1"), "");
}

// A device that shows the expected place in the ranked list.
struct Want {
  std::string id;  // a node path written as "@renderD128" is taken under the tree's root
  std::string label;
  // False for a device that passed the test encode but failed to decode; such a device is still
  // listed.
  bool decode;
};

TEST(HWProbe, DiscoveryAndRankingOverFakeTrees) {
  struct Case {
    std::string name;
    std::function<void(ProbeFixture&)> setup;
    std::vector<Want> want;
  };
  // Fails the runs on one node that go straight from the device set-up to "-hwaccel", which are
  // those that read a clip. The test encodes continue with "-f lavfi" at that point, so they still
  // pass and the device stays a candidate. The node path is part of the match, so other nodes are
  // unaffected.
  auto failDecodeOn = [](ProbeFixture& f, const std::string& node) {
    f.fake.on("vaapi=va:" + f.tree.node(node) + " -filter_hw_device va -hwaccel ", "1");
  };
  const std::vector<Case> cases = {
      {"intel node: quick sync before va-api",
       [](ProbeFixture& f) {
         // The vendor id decides which kinds are tried: 0x8086 gives both qsv and vaapi on the
         // same node, with qsv ranked first, while 0x1002 below gives vaapi alone.
         f.tree.renderNode("renderD128", "0x8086");
         f.fake.vainfo({{"renderD128", iHD}});
       },
       {{"qsv:@renderD128", "Intel iHD · renderD128", true}, {"vaapi:@renderD128", "Intel iHD · renderD128", true}}},
      {"amd node: va-api only, driver label",
       [](ProbeFixture& f) {
         f.tree.renderNode("renderD128", "0x1002");
         f.fake.vainfo({{"renderD128", mesa}});
       },
       {{"vaapi:@renderD128", "AMD Radeon RX 6600 · renderD128", true}}},
      {"unreadable vendor, failing vainfo: both kinds, plain label",
       [](ProbeFixture& f) {
         // With no vendor to go by, neither kind can be ruled out, so both are tested on the node.
         // With no vainfo answer either, the label falls back to "GPU" plus the node name.
         f.tree.renderNode("renderD128", std::nullopt);
         f.fake.vainfo({});
       },
       {{"qsv:@renderD128", "GPU · renderD128", true}, {"vaapi:@renderD128", "GPU · renderD128", true}}},
      {"nvidia node skipped, information file names the gpu over nvidia-smi",
       [](ProbeFixture& f) {
         // A render node with this vendor id must not show up as a vaapi or qsv device as well;
         // the card is reached through nvenc alone.
         f.tree.renderNode("renderD128", "0x10de");
         f.tree.nvidiaInfo("0000:01:00.0", "NVIDIA GeForce RTX 3060");
         // The name "Other" is there to lose: if it appeared in the result, nvidia-smi would have
         // been preferred to the information file.
         f.fake.nvidiaSmi("GPU 0: Other (UUID: GPU-1)\n");
       },
       {{"nvenc:0", "NVIDIA GeForce RTX 3060", true}}},
      {"nvidia-smi names the gpus",
       [](ProbeFixture& f) {
         f.tree.nvidiaCtl();
         f.fake.nvidiaSmi("GPU 0: NVIDIA A2 (UUID: GPU-a)\nGPU 1: Tesla T4 (UUID: GPU-b)\n");
       },
       {{"nvenc:0", "NVIDIA A2", true}, {"nvenc:1", "Tesla T4", true}}},
      {"failing nvidia-smi: the control device alone",
       [](ProbeFixture& f) {
         f.tree.nvidiaCtl();
         // The output is well formed but the exit status is 9, so the name in it must be ignored.
         // One device with index 0 and a general label remains, on the strength of the control
         // device.
         f.fake.nvidiaSmi("GPU 0: NVIDIA A2 (UUID: GPU-a)\n", 9);
       },
       {{"nvenc:0", "NVIDIA GPU", true}}},
      {"equal scores ordered by path",
       [](ProbeFixture& f) {
         // The nodes are created in reverse, so the expected order has to come from comparing
         // paths and not from the order of creation.
         f.tree.renderNode("renderD129", "0x1002");
         f.tree.renderNode("renderD128", "0x1002");
       },
       {{"vaapi:@renderD128", "AMD GPU · renderD128", true}, {"vaapi:@renderD129", "AMD GPU · renderD129", true}}},
      {"a device passing only the encode test sorts last",
       [&](ProbeFixture& f) {
         // By path alone renderD128 would come first, as the case above shows. Its place at the
         // end therefore proves that the score is compared before the path.
         f.tree.renderNode("renderD128", "0x1002");
         f.tree.renderNode("renderD129", "0x1002");
         failDecodeOn(f, "renderD128");
       },
       {{"vaapi:@renderD129", "AMD GPU · renderD129", true}, {"vaapi:@renderD128", "AMD GPU · renderD128", false}}},
      {"nothing found", [](ProbeFixture&) {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps rules, nodes and log lines of one case from reaching the
    // next.
    ProbeFixture f;
    f.fake.inventory(allAccels, allEncoders, allFilters);
    c.setup(f);
    auto caps = ProbeDevices(base::Context(), f.tools, f.fake.ffmpeg(), f.inv(), f.env());
    std::vector<Want> got;
    if (caps)
      for (const Device& d : caps->Devices) got.push_back({d.ID, d.Label, d.Decode});
    // Fatal on purpose: the loop below indexes both lists with the same counter. A probe without a
    // result leaves the list empty, which is what the "nothing found" case wants.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      std::string id = c.want[i].id;
      // Expands the short form, since the tree's root differs from run to run. For
      // "vaapi:@renderD128" the "@" is at index 6, so "vaapi:" is kept and the full path of
      // renderD128 is appended. An id such as "nvenc:0" has no "@" and is compared as it is.
      if (auto at = id.find('@'); at != std::string::npos) id = id.substr(0, at) + f.tree.node(id.substr(at + 1));
      EXPECT_EQ(got[i].id, id);
      EXPECT_EQ(got[i].label, c.want[i].label);
      EXPECT_EQ(got[i].decode, c.want[i].decode);
    }
    // Checks both directions: the message must appear when no device is expected, and must be
    // absent otherwise.
    EXPECT_EQ(f.log.first->contains("no hardware acceleration candidates — software transcoding"), c.want.empty());
    EXPECT_TRUE(fs::is_empty(f.t / "clips"));
  }
}

TEST(HWProbe, VerificationRunsTheTestsInOrderWithTheirFlags) {
  ProbeFixture f;
  f.fake.inventory(allAccels, allEncoders, allFilters);
  f.tree.renderNode("renderD128", "0x1002");
  f.fake.vainfo({});
  auto caps = ProbeDevices(base::Context(), f.tools, f.fake.ffmpeg(), f.inv(), f.env());
  ASSERT_TRUE(caps);
  const Device& d = caps->Devices.at(0);
  EXPECT_TRUE(d.H264 && d.HEVC && d.Decode && d.DecodeHEVC && d.Scale && d.ToneMap && d.Overlay);

  std::string node = f.tree.node("renderD128");
  // Every verification run on this node starts with these arguments, so the prefix serves as a
  // filter that leaves out other runs, such as the inventory listings. The rest of the line after
  // it is what the expectations below compare.
  std::string init = "-hide_banner -v error -nostdin -init_hw_device vaapi=va:" + node + " -filter_hw_device va ";
  std::vector<std::string> probes, cuda;
  auto calls = f.fake.calls();
  // Read side by side with the calls: entry i is taken as the CUDA ordering that call i ran with,
  // so both lists must have the same length and order.
  auto orders = f.fake.cudaOrders();
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i].starts_with(init)) {
      probes.push_back(calls[i].substr(init.size()));
      cuda.push_back(orders[i]);
    }
  std::string clips = (f.t / "clips").string();
  // Six runs in a fixed order: two test encodes, then decoding and scaling of the H.264 clip, then
  // decoding and tone mapping of the HDR clip. The exact count also keeps the indexing below in
  // range.
  ASSERT_EQ(probes.size(), 6u);
  EXPECT_EQ(probes[0], "-f lavfi -i color=black:s=320x240:d=0.5 -vf format=nv12,hwupload -c:v h264_vaapi -f null -");
  EXPECT_EQ(probes[1], "-f lavfi -i color=black:s=320x240:d=0.5 -vf format=nv12,hwupload -c:v hevc_vaapi -f null -");
  // The pattern must match the whole text, so an added "-hwaccel_output_format" would fail here.
  // The scaling run below does carry it, because scale_vaapi takes frames that are still in GPU
  // memory.
  EXPECT_THAT(probes[2], ::testing::MatchesRegex("-hwaccel vaapi -hwaccel_device va -i .*/probe-h264.mp4 -f null -"));
  EXPECT_THAT(probes[3], ::testing::MatchesRegex(
                             "-hwaccel vaapi -hwaccel_device va -hwaccel_output_format vaapi -i .*/probe-h264.mp4 "
                             "-vf scale_vaapi=w=160:h=120:format=nv12 -c:v h264_vaapi -rc_mode VBR -b:v 1000k "
                             "-maxrate 1000k -bufsize 2000k -profile:v high -f null -"));
  EXPECT_THAT(probes[4], ::testing::MatchesRegex("-hwaccel vaapi -hwaccel_device va -i .*/probe-hdr.mkv -f null -"));
  EXPECT_THAT(probes[5], HasSubstr("-vf tonemap_vaapi=format=nv12:t=bt709:m=bt709:p=bt709,scale_vaapi=w=160:h=120"));
  // With this ordering CUDA numbers the cards by their PCI bus position instead of its default
  // order, and it is set on these runs even though they use VA-API.
  EXPECT_THAT(cuda, ::testing::Each(std::string("PCI_BUS_ID")));
  EXPECT_EQ(f.fake.cudaOrders().front(), "");  // listing runs keep the server's environment
}

TEST(HWProbe, MissingEncodersSkipClipsAndTheirTests) {
  ProbeFixture f;
  // Neither libx264 nor libx265 is offered, so there is nothing to make the clips with. The test
  // encode draws its picture from lavfi and needs no clip, so H264 can still be confirmed, while
  // everything that reads a clip stays false although the filters are listed.
  f.fake.inventory({"vaapi"}, {"h264_vaapi"}, {"scale_vaapi", "tonemap_vaapi"});
  f.tree.renderNode("renderD128", "0x1002");
  auto caps = ProbeDevices(base::Context(), f.tools, f.fake.ffmpeg(), f.inv(), f.env());
  ASSERT_TRUE(caps);
  const Device& d = caps->Devices.at(0);
  EXPECT_TRUE(d.H264);
  EXPECT_FALSE(d.HEVC || d.Decode || d.Scale || d.DecodeHEVC || d.ToneMap || d.Overlay);
}

TEST(HWProbe, FailedTestEncodeRejectsTheCandidate) {
  ProbeFixture f;
  f.fake.inventory(allAccels, allEncoders, allFilters);
  f.tree.renderNode("renderD128", "0x1002");
  // The text matches the test encode but not the scaling run, where "-rc_mode" follows the encoder
  // name. H.264 encoding is the deciding test: hevc_vaapi is offered too, yet the candidate is
  // dropped.
  f.fake.on("-c:v h264_vaapi -f null", "1", "Failed to initialise VAAPI connection\n");
  auto caps = ProbeDevices(base::Context(), f.tools, f.fake.ffmpeg(), f.inv(), f.env());
  EXPECT_FALSE(caps);
  auto rejected = f.log.first->starting("hardware candidate rejected — test encode failed");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_TRUE(f.log.first->contains("no working hardware device — software transcoding"));
}

TEST(HWProbe, HangingFFmpegIsKilledAndTheProbeEndsWithinItsLimit) {
  ProbeFixture f;
  f.fake.inventory(allAccels, allEncoders, allFilters);
  // Matches the verification runs, which carry "-nostdin", and not the listings, so the inventory
  // can still be read. It is read before the clock starts, so that its time does not count.
  f.fake.on(" -nostdin ", "hang");
  f.tree.renderNode("renderD128", "0x1002");
  FfInventory inv = f.inv();
  auto start = std::chrono::steady_clock::now();
  auto caps = ProbeDevices(base::Context(), f.tools, f.fake.ffmpeg(), inv, f.env());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(caps);
  // The limits add up to 25 s; this bound only catches a probe that waits for its tools.
  EXPECT_LT(took, std::chrono::seconds(120));
  auto pids = f.fake.hungPids();
  EXPECT_FALSE(pids.empty());
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child that nobody
  // has waited for still exists, so this also proves that it was reaped.
  for (int pid : pids) EXPECT_NE(::kill(pid, 0), 0) << "pid " << pid << " still runs";
  EXPECT_TRUE(fs::is_empty(f.t / "clips"));
}

TEST(HWManager, ProbesFillTheReport) {
  ProbeFixture f;
  // The filters are chosen to split the features: zscale gives software tone mapping, "subtitles"
  // is what the log reports as libass, and the lack of tonemapx leaves Dolby Vision tone mapping
  // off.
  f.fake.inventory({"cuda"}, {"libx264", "h264_nvenc"}, {"zscale", "subtitles", "scale_cuda"}, {"hevc_metadata"});
  f.fake.on(" -h bsf=hevc_metadata ", "0",
            "Bit stream filter hevc_metadata\n  -remove_dovi  <boolean>\n  -remove_hdr10plus <boolean>\n");
  f.fake.nvidiaSmi("GPU 0: NVIDIA A2 (UUID: GPU-a)\n");
  // The manager looks on the real host: only what the fake ffmpeg offers can be found there,
  // and without an NVIDIA driver this host yields no candidate.
  testing::PrefMap prefs;
  Manager m{{.Ffmpeg = f.fake.ffmpeg(),
             .TempDir = (f.t / "transcode").string(),
             .Prefs = prefs,
             .Log = f.log.second,
             .Tools = f.tools}};
  m.ProbeFilters(base::Context());
  EXPECT_TRUE(f.log.first->contains("ffmpeg 6.1.1-fake at '" + f.fake.ffmpeg() +
                                    "' — zscale true, tonemapx false, libass true"));
  EXPECT_TRUE(m.SupportsToneMap());
  EXPECT_FALSE(m.ToneMapDoVi());
  EXPECT_TRUE(m.StripCaps().DoVi && m.StripCaps().HDR10Plus);
  EXPECT_EQ(m.ToneMapAlgorithms(), (std::vector<std::string>{"hable", "mobius", "reinhard"}));

  auto json = CapabilitiesJSON(m.Capabilities(base::Context()));
  EXPECT_EQ(json.at("ffmpegVersion"), "6.1.1-fake");
  EXPECT_EQ(json.at("toneMapMode"), "software");
  EXPECT_TRUE(json.at("hwDevices").as_array().empty());
  // Without a device the key is left out altogether, not set to null.
  EXPECT_FALSE(json.contains("hwActive"));
  EXPECT_EQ(json.at("dolbyVisionStrip"), true);
}

// The host has no render node and no NVIDIA driver: with a fake nvidia-smi first on the search
// path, the manager's own probe finds and verifies nvenc:0.
TEST(HWManager, HostProbeWithFakeNvidiaSmiGivesPlanAndActiveDevice) {
  ProbeFixture f;
  // The manager uses the host's own device paths, so real hardware would add candidates and change
  // the first entry that the checks below rely on.
  if (fs::exists("/dev/dri") || fs::exists("/dev/nvidiactl") || fs::exists("/proc/driver/nvidia"))
    GTEST_SKIP() << "this host has video devices of its own";
  f.fake.inventory({"cuda"}, {"libx264", "h264_nvenc"}, {"scale_cuda", "tonemap_cuda"});
  f.fake.nvidiaSmi("GPU 0: NVIDIA A2 (UUID: GPU-a)\n");
  // Putting the fake folder first makes its nvidia-smi win over an installed one; the old value
  // stays behind it so that other programs can still be found.
  std::string path = f.fake.dir().string() + ":" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);
  testing::PrefMap prefs;
  Manager m{{.Ffmpeg = f.fake.ffmpeg(),
             .TempDir = (f.t / "transcode").string(),
             .Prefs = prefs,
             .Log = f.log.second,
             .Tools = f.tools}};
  // Must come before ProbeHW, which builds on the inventory read here; after a failed inventory it
  // finds no candidates.
  m.ProbeFilters(base::Context());
  m.ProbeHW(base::Context());
  ASSERT_TRUE(m.HW());
  const Device& d = m.HW()->Devices.at(0);
  EXPECT_EQ(d.ID, "nvenc:0");
  EXPECT_EQ(d.Label, "NVIDIA A2");
  EXPECT_TRUE(d.H264 && d.Decode && d.Scale);
  // No HEVC encoder is offered, neither nvenc nor software, so the HEVC tests cannot pass. Tone
  // mapping fails with them although tonemap_cuda is listed: a listed filter counts only after it
  // has been tested.
  EXPECT_FALSE(d.HEVC || d.DecodeHEVC || d.ToneMap);

  decision::Plan plan;
  plan.VideoCodec = "h264";
  plan.SourceVideoCodec = "h264";
  plan.SourceBitDepth = 8;
  // The same plan is asked for three times while the settings change. Both settings on gives
  // "full", encoding off leaves "decode", and acceleration off gives "software". The manager sees
  // each change without a new probe.
  EXPECT_EQ(tierOrSoftware(m.HwPlanFor(base::Context(), &plan)), "full");
  prefs.set("transcodeHwEncode", "false");
  EXPECT_EQ(tierOrSoftware(m.HwPlanFor(base::Context(), &plan)), "decode");
  prefs.set("transcodeHwAccel", "false");
  EXPECT_EQ(tierOrSoftware(m.HwPlanFor(base::Context(), &plan)), "software");
  // Both settings go back on because the report below describes the active device under the
  // current settings.
  prefs.set("transcodeHwAccel", "true");
  prefs.set("transcodeHwEncode", "true");

  auto json = CapabilitiesJSON(m.Capabilities(base::Context()));
  EXPECT_EQ(json.at("hwActive"), boost::json::parse(R"({"deviceId":"nvenc:0","decode":true,"encoder":"h264_nvenc"})"));
  EXPECT_EQ(json.at("hwEncoder"), "h264_nvenc");
  EXPECT_EQ(json.at("hwDevice"), "0");
  EXPECT_EQ(json.at("hwDevices").at(0).at("encoders"), boost::json::parse(R"(["h264_nvenc"])"));
  EXPECT_EQ(json.at("toneMapping"), false);
  EXPECT_EQ(json.at("toneMapAlgorithms"), boost::json::array());

  // An unmatched device id warns once per distinct value and falls back to the best device.
  constexpr std::string_view warning = "transcodeHwDevice names a device the probe did not verify — using Auto";
  // The pointer comparison requires the manager's own entry, not a copy. The four ids give three
  // warnings: the first is new, the second repeats it and is silent, the third differs, and the
  // fourth differs from the third. So an id is silent only when it repeats the one just before it.
  for (std::string id : {"nvenc:7", "nvenc:7", "vaapi:/dev/dri/renderD128", "nvenc:7"}) EXPECT_EQ(m.PickDevice(id), &d);
  EXPECT_EQ(f.log.first->starting(warning).size(), 3u);
  EXPECT_EQ(m.PickDevice("nvenc:0"), &d);

  // The analysis service borrows the device's decoding, without an output format.
  AnalysisDecode dec = m.AnalysisDecodeArgs(base::Context(), "h264", "High", 8);
  EXPECT_TRUE(dec.OK);
  EXPECT_EQ(dec.DeviceArgs, (std::vector<std::string>{"-init_hw_device", "cuda=cu:0", "-filter_hw_device", "cu"}));
  // No output format is given, so ffmpeg hands the decoded frames back in system memory, where
  // ordinary filters can read them.
  EXPECT_EQ(dec.InputArgs, (std::vector<std::string>{"-hwaccel", "cuda", "-hwaccel_device", "cu"}));
  EXPECT_EQ(dec.Label, "NVIDIA A2");
  prefs.set("transcodeHwEncode", "false");
  EXPECT_TRUE(m.AnalysisDecodeArgs(base::Context(), "h264", "High", 8).OK) << "encoding plays no part";
  EXPECT_FALSE(m.AnalysisDecodeArgs(base::Context(), "h264", "High 10", 10).OK);
  // The bit depth is 8 here, so the refusal comes from the profile: checking the depth alone would
  // let 4:2:2 through.
  EXPECT_FALSE(m.AnalysisDecodeArgs(base::Context(), "h264", "High 4:2:2", 8).OK);
  EXPECT_FALSE(m.AnalysisDecodeArgs(base::Context(), "hevc", "Main 10", 10).OK) << "the HEVC clip did not decode";
  prefs.set("transcodeHwAccel", "false");
  EXPECT_FALSE(m.AnalysisDecodeArgs(base::Context(), "h264", "High", 8).OK);
}

TEST(HWManager, FailedInventoryLeavesSoftwareOnly) {
  ProbeFixture f;
  // Only this listing fails, yet text burning is lost as well: a partly read inventory is not
  // used.
  f.fake.on(" -hwaccels ", "1");
  testing::PrefMap prefs;
  Manager m{{.Ffmpeg = f.fake.ffmpeg(),
             .TempDir = (f.t / "transcode").string(),
             .Prefs = prefs,
             .Log = f.log.second,
             .Tools = f.tools}};
  m.ProbeFilters(base::Context());
  m.ProbeHW(base::Context());
  EXPECT_TRUE(f.log.first->contains("ffmpeg inventory failed — assuming no zscale/subtitles, software only"));
  EXPECT_TRUE(f.log.first->contains("no hardware acceleration candidates — software transcoding"));
  EXPECT_FALSE(m.HW());
  EXPECT_FALSE(m.SupportsTextBurn());
}

// The run command starts the probes before the manager exists and hands it their result.
TEST(HWManager, EarlyProbeHandsTheManagerWhatItsOwnProbesFind) {
  ProbeFixture f;
  f.fake.inventory({"cuda"}, {"libx264"}, {"zscale", "subtitles"}, {"hevc_metadata"});
  f.fake.on(" -h bsf=hevc_metadata ", "0", "Bit stream filter hevc_metadata\n  -remove_dovi  <boolean>\n");
  testing::PrefMap prefs;
  Manager own{{.Ffmpeg = f.fake.ffmpeg(),
               .TempDir = (f.t / "transcode").string(),
               .Prefs = prefs,
               .Log = f.log.second,
               .Tools = f.tools}};
  // The reference result: this manager runs both probes itself, and the adopted values are
  // compared with it.
  own.ProbeFilters(base::Context());
  own.ProbeHW(base::Context());

  EarlyProbe early(base::Context(), f.tools, f.fake.ffmpeg(), f.log.second);
  Manager m{{.Ffmpeg = f.fake.ffmpeg(),
             .TempDir = (f.t / "transcode").string(),
             .Prefs = prefs,
             .Log = f.log.second,
             .Tools = f.tools}};
  // Takes the place of ProbeFilters and ProbeHW. Take hands over the finished result, so this
  // manager runs no probe of its own.
  m.Adopt(early.Take());
  EXPECT_EQ(m.FfmpegVersion(), own.FfmpegVersion());
  EXPECT_EQ(m.Inv().filters, own.Inv().filters);
  EXPECT_EQ(m.Inv().bsfOpts, own.Inv().bsfOpts);
  EXPECT_EQ(m.SupportsToneMap(), own.SupportsToneMap());
  EXPECT_EQ(m.SupportsTextBurn(), own.SupportsTextBurn());
  EXPECT_EQ(m.HW().has_value(), own.HW().has_value());
  const std::string found = "ffmpeg 6.1.1-fake at '" + f.fake.ffmpeg() + "' — zscale true, tonemapx false, libass true";
  // One line comes from the first manager and one from the early probe, so adopting must not log
  // the discovery again.
  EXPECT_EQ(f.log.first->starting(found).size(), 2u);
  EXPECT_EQ(f.log.first->starting("no hardware acceleration candidates — software transcoding").size(), 2u);
}

// A start-up that fails before the manager is built drops the probes: their runs are killed.
TEST(HWManager, DroppedEarlyProbeKillsItsRuns) {
  ProbeFixture f;
  f.fake.on(" -encoders", "hang");
  {
    EarlyProbe early(base::Context(), f.tools, f.fake.ffmpeg(), f.log.second);
    // Waits up to 2000 times 5 ms, or 10 s, for a run that really hangs before the scope ends.
    // Leaving earlier could drop the probe before there is anything to kill; if none ever hangs,
    // the assertion after the scope fails.
    for (int i = 0; i < 2000 && f.fake.hungPids().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto pids = f.fake.hungPids();
  ASSERT_FALSE(pids.empty());
  for (int pid : pids) EXPECT_NE(::kill(pid, 0), 0) << "pid " << pid << " still runs";
  // The start-up that dropped them has its own error to tell; the killed runs say nothing.
  EXPECT_FALSE(f.log.first->contains("ffmpeg inventory failed")) << "a dropped probe logs no failure";
}

}  // namespace
}  // namespace orvo::transcode
