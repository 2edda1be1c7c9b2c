/*
 * Pins down how a hardware device and a playback plan become ffmpeg arguments, filter graphs and a
 * tier of hardware use. The first tests compare complete argument lists and graph strings per
 * device kind, so order and spelling count. The later ones vary codec, profile, bit depth, HDR
 * format and subtitles to show when work leaves the device, and then follow a plan down to
 * software. Devices are made by one helper, and the tests set the capability flags they need on
 * top.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "transcode/hw_device.h"
#include "transcode/hw_plan.h"

namespace orvo::transcode {
namespace {

using Args = std::vector<std::string>;

Device dev(std::string kind, std::string path = "/dev/dri/renderD128") {
  Device d;
  // The ID is put together before kind and path are moved from, since afterwards their contents
  // are unspecified. It has the form "vaapi:/dev/dri/renderD128", which the ByID checks rely on.
  d.ID = kind + ":" + path;
  d.Kind = std::move(kind);
  d.Path = std::move(path);
  return d;
}

TEST(HWArgs, InitDecodeAndEncodeByKind) {
  struct Case {
    std::string kind, path;
    // decodeOnDevice adds an output format so that decoded frames stay in device memory for the
    // filters; without it ffmpeg hands them back in system memory. The two encode lists are for
    // 1000 kbit/s, and the Pix one also names a pixel format, except for vaapi, where both are the
    // same.
    Args global, decode, decodeOnDevice, encode1000, encode1000Pix;
  };
  // qsv decodes through vaapi, so its global arguments must define the device va before qs is
  // derived from it. The buffer size is twice the rate, 2000k for 1000k. nvenc carries a quality
  // value and a maximum rate but no -b:v, and v4l2 gets neither device nor decoder arguments.
  const std::vector<Case> cases = {
      {"qsv",
       "/dev/dri/renderD128",
       {"-init_hw_device", "vaapi=va:/dev/dri/renderD128", "-init_hw_device", "qsv=qs@va", "-filter_hw_device", "qs"},
       {"-hwaccel", "vaapi", "-hwaccel_device", "va"},
       {"-hwaccel", "vaapi", "-hwaccel_device", "va", "-hwaccel_output_format", "vaapi"},
       {"-c:v", "h264_qsv", "-b:v", "1000k", "-maxrate", "1000k", "-bufsize", "2000k", "-forced_idr", "1", "-profile:v",
        "high"},
       {"-c:v", "h264_qsv", "-b:v", "1000k", "-maxrate", "1000k", "-bufsize", "2000k", "-forced_idr", "1", "-profile:v",
        "high", "-pix_fmt", "nv12"}},
      {"nvenc",
       "0",
       {"-init_hw_device", "cuda=cu:0", "-filter_hw_device", "cu"},
       {"-hwaccel", "cuda", "-hwaccel_device", "cu"},
       {"-hwaccel", "cuda", "-hwaccel_device", "cu", "-hwaccel_output_format", "cuda"},
       {"-c:v", "h264_nvenc", "-preset", "p4", "-tune", "hq", "-rc", "vbr", "-cq", "23", "-forced-idr", "1", "-maxrate",
        "1000k", "-bufsize", "2000k", "-profile:v", "high"},
       {"-c:v",     "h264_nvenc", "-preset",    "p4",          "-tune",    "hq",       "-rc",
        "vbr",      "-cq",        "23",         "-forced-idr", "1",        "-maxrate", "1000k",
        "-bufsize", "2000k",      "-profile:v", "high",        "-pix_fmt", "yuv420p"}},
      {"vaapi",
       "/dev/dri/renderD129",
       {"-init_hw_device", "vaapi=va:/dev/dri/renderD129", "-filter_hw_device", "va"},
       {"-hwaccel", "vaapi", "-hwaccel_device", "va"},
       {"-hwaccel", "vaapi", "-hwaccel_device", "va", "-hwaccel_output_format", "vaapi"},
       {"-c:v", "h264_vaapi", "-rc_mode", "VBR", "-b:v", "1000k", "-maxrate", "1000k", "-bufsize", "2000k",
        "-profile:v", "high"},
       {"-c:v", "h264_vaapi", "-rc_mode", "VBR", "-b:v", "1000k", "-maxrate", "1000k", "-bufsize", "2000k",
        "-profile:v", "high"}},
      {"videotoolbox",
       "",
       {},
       {"-hwaccel", "videotoolbox"},
       {"-hwaccel", "videotoolbox", "-hwaccel_output_format", "videotoolbox_vld"},
       {"-c:v", "h264_videotoolbox", "-b:v", "1000k", "-maxrate", "1000k", "-bufsize", "2000k", "-profile:v", "high"},
       {"-c:v", "h264_videotoolbox", "-b:v", "1000k", "-maxrate", "1000k", "-bufsize", "2000k", "-profile:v", "high",
        "-pix_fmt", "yuv420p"}},
      {"v4l2", "/dev/video0", {}, {}, {}, {"-profile:v", "high"}, {"-profile:v", "high", "-pix_fmt", "yuv420p"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Device d = dev(c.kind, c.path);
    EXPECT_EQ(hwGlobalArgs(d), c.global);
    EXPECT_EQ(hwDecodeArgs(d, false), c.decode);
    EXPECT_EQ(hwDecodeArgs(d, true), c.decodeOnDevice);
    EXPECT_EQ(hwEncoderArgs(d, 1000, false), c.encode1000);
    EXPECT_EQ(hwEncoderArgs(d, 1000, true), c.encode1000Pix);
  }
}

TEST(HWArgs, FullGraphByKindSizeAndToneMap) {
  // A size is used if both sides are nonzero: vaapi with 0x720 keeps just the format conversion,
  // and videotoolbox with 1280x0 gives an empty graph. The algorithm shows up for nvenc alone,
  // where an empty one becomes hable; vaapi and qsv drop mobius. The qsv graphs start with hwmap
  // because their frames arrive from the vaapi decoder.
  struct Case {
    std::string kind;
    int w, h;
    bool toneMap;
    std::string algorithm, want;
  };
  const std::vector<Case> cases = {
      {"vaapi", 1280, 720, true, "mobius",
       "tonemap_vaapi=format=nv12:t=bt709:m=bt709:p=bt709,scale_vaapi=w=1280:h=720:format=nv12"},
      {"vaapi", 0, 720, false, "", "scale_vaapi=format=nv12"},
      {"qsv", 1280, 720, true, "mobius",
       "hwmap=derive_device=qsv,format=qsv,vpp_qsv=tonemap=1:w=1280:h=720:format=nv12"},
      {"qsv", 160, 120, false, "", "hwmap=derive_device=qsv,format=qsv,vpp_qsv=w=160:h=120:format=nv12"},
      {"nvenc", 1920, 1080, true, "",
       "tonemap_cuda=format=yuv420p:p=bt709:t=bt709:m=bt709:tonemap=hable:peak=100:desat=0,"
       "scale_cuda=w=1920:h=1080:format=yuv420p"},
      {"nvenc", 1920, 1080, true, "reinhard",
       "tonemap_cuda=format=yuv420p:p=bt709:t=bt709:m=bt709:tonemap=reinhard:peak=100:desat=0,"
       "scale_cuda=w=1920:h=1080:format=yuv420p"},
      {"nvenc", 0, 0, false, "", "scale_cuda=format=yuv420p"},
      {"videotoolbox", 1280, 720, true, "", "scale_vt=w=1280:h=720"},
      {"videotoolbox", 1280, 0, false, "", ""},
      {"v4l2", 1280, 720, false, "", ""},
  };
  for (const Case& c : cases) {
    // The kind alone would not tell the rows apart, as several share one.
    SCOPED_TRACE(c.kind + " " + c.want);
    EXPECT_EQ(hwFullGraph(dev(c.kind), c.w, c.h, c.toneMap, c.algorithm), c.want);
  }
}

TEST(HWCaps, AutoByIDAndRanking) {
  HWCaps none;
  EXPECT_EQ(none.Auto(), nullptr);
  HWCaps caps{{dev("qsv"), dev("vaapi")}};
  // Auto takes the first entry, so the order of Devices decides. It returns a pointer into the
  // vector, which is valid as long as caps lives and the vector is not reallocated.
  EXPECT_EQ(caps.Auto(), &caps.Devices[0]);
  EXPECT_EQ(caps.ByID("vaapi:/dev/dri/renderD128"), &caps.Devices[1]);
  // IDs are matched exactly: neither a difference in case nor a trailing space is forgiven.
  EXPECT_EQ(caps.ByID("VAAPI:/dev/dri/renderD128"), nullptr);
  EXPECT_EQ(caps.ByID("vaapi:/dev/dri/renderD128 "), nullptr);
  EXPECT_EQ(kindRank("videotoolbox"), 0);
  EXPECT_EQ(kindRank("qsv"), 1);
  EXPECT_EQ(kindRank("nvenc"), 2);
  EXPECT_EQ(kindRank("vaapi"), 3);
  Device d = dev("vaapi");
  // Three flags are set but the expected score is 2, so the score is not a plain count of the
  // flags.
  d.Decode = d.ToneMap = d.HEVC = true;
  EXPECT_EQ(score(d), 2);
}

// The target codec is h264, which makes this a plan that encodes video; the arguments describe the
// source. A remux is made from it by setting VideoCodec to copy.
decision::Plan sourcePlan(std::string codec, std::string profile, int depth) {
  decision::Plan p;
  p.VideoCodec = "h264";
  p.SourceVideoCodec = std::move(codec);
  p.SourceVideoProfile = std::move(profile);
  p.SourceBitDepth = depth;
  return p;
}

TEST(HWPlan, DecodabilityByCodecProfileAndDepth) {
  Device hevcToo = dev("vaapi");
  // The two devices differ in this flag alone, so a row with differing answers shows its effect.
  hevcToo.DecodeHEVC = true;
  Device h264Only = dev("vaapi");
  // Profile and depth can each rule a source out: High 10 is refused even at 8 bits, and High is
  // refused at 10. An empty profile does not count against the source, nor does a depth of 0 for
  // h264. hevc passes at 8 and 10 bits but not as Main 12 or Rext, and the codec name is
  // case-sensitive.
  struct Case {
    std::string codec, profile;
    int depth;
    bool withHEVC, h264Only;
  };
  const std::vector<Case> cases = {
      {"h264", "High", 8, true, true},
      {"h264", "", 0, true, true},
      {"h264", "High 10", 8, false, false},
      {"h264", "High 4:2:2", 8, false, false},
      {"h264", "High 444 Predictive", 8, false, false},
      {"h264", "High", 10, false, false},
      {"hevc", "Main", 8, true, false},
      {"hevc", "Main 10", 10, true, false},
      {"hevc", "", 10, true, false},
      {"hevc", "Main 12", 12, false, false},
      {"hevc", "Rext", 10, false, false},
      {"HEVC", "Main", 8, false, false},
      {"av1", "Main", 8, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec + " " + c.profile + " " + std::to_string(c.depth));
    auto p = sourcePlan(c.codec, c.profile, c.depth);
    EXPECT_EQ(hwDecodable(hevcToo, p), c.withHEVC);
    EXPECT_EQ(hwDecodable(h264Only, p), c.h264Only);
  }
}

TEST(HWPlan, TiersByDeviceSourceAndPreferences) {
  Device full = dev("vaapi");
  full.H264 = full.Decode = full.DecodeHEVC = full.Scale = full.ToneMap = true;
  Device nv = full;
  // Kind changes but the vaapi ID, path and flags stay, so the different results for HLG on full
  // and nv come from the kind.
  nv.Kind = "nvenc";
  Device encodeOnly = dev("vaapi");
  encodeOnly.H264 = true;

  // The base is a 10-bit HEVC source that full and nv can decode, so the tier of these rows
  // depends on the transfer and range passed in.
  auto hdr = [](std::string transfer, std::string range) {
    auto p = sourcePlan("hevc", "Main 10", 10);
    p.ToneMap = true;
    p.SourceColorTransfer = std::move(transfer);
    p.SourceVideoRange = std::move(range);
    return p;
  };
  auto withSub = sourcePlan("h264", "High", 8);
  // The rest equals the plain h264 row, which reaches full, so the drop to hybrid is due to the
  // subtitle stream.
  withSub.SubtitleStreamIndex = 3;
  auto remux = sourcePlan("h264", "High", 8);
  remux.VideoCodec = "copy";

  struct Case {
    std::string name;
    const Device* d;
    std::optional<decision::Plan> plan;
    bool encode;
    std::string tier;  // empty: no plan
  };
  // An undecodable source can still be encoded on the device, giving encode. A decodable one whose
  // subtitle or HDR format rules out the full graph gives hybrid. With encoding switched off, a
  // decodable source leaves decode and an undecodable one leaves no plan.
  const std::vector<Case> cases = {
      {"sdr h264", &full, sourcePlan("h264", "High", 8), true, "full"},
      {"remux", &full, remux, true, ""},
      {"no plan", &full, std::nullopt, true, ""},
      {"no device", nullptr, sourcePlan("h264", "High", 8), true, ""},
      {"high 10", &full, sourcePlan("h264", "High 10", 10), true, "encode"},
      {"4:2:2", &full, sourcePlan("h264", "High 4:2:2", 8), true, "encode"},
      {"pq on vaapi", &full, hdr("smpte2084", "HDR10"), true, "full"},
      {"hlg on vaapi", &full, hdr("arib-std-b67", "HLG"), true, "hybrid"},
      {"hlg on nvenc", &nv, hdr("arib-std-b67", "HLG"), true, "full"},
      {"dovi tone mapped", &nv, hdr("smpte2084", "DOVI"), true, "hybrid"},
      {"burned subtitle", &full, withSub, true, "hybrid"},
      {"encode off, decodable", &full, sourcePlan("h264", "High", 8), false, "decode"},
      {"encode off, undecodable", &full, sourcePlan("h264", "High 10", 10), false, ""},
      {"encode only device", &encodeOnly, sourcePlan("h264", "High", 8), true, "encode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty optional is passed as a null plan. A null plan and a null device both have to give
    // no result, which the next line compares as an empty tier.
    auto plan = planHW(c.d, c.plan ? &*c.plan : nullptr, c.encode);
    EXPECT_EQ(plan ? plan->Tier() : "", c.tier);
    if (plan) {
      // The plan holds the very pointer passed in, so the device must outlive it.
      EXPECT_EQ(plan->Device, c.d);
    }
  }
}

TEST(HWPlan, DemotionChainEndsInSoftware) {
  Device d = dev("qsv");
  std::optional<HWPlan> p = HWPlan{&d, true, true, true};
  std::vector<std::string> chain;
  // Each round records a tier and steps down. The loop stops at the empty optional without
  // recording it, so the push below is what adds software to the chain.
  for (; p; p = p->Demoted()) chain.push_back(tierOrSoftware(p));
  chain.push_back(tierOrSoftware(p));
  EXPECT_EQ(chain, (std::vector<std::string>{"full", "hybrid", "encode", "software"}));
  // With the first flag alone set there is no lower hardware tier, so demotion ends in an empty
  // optional. In the chain above this is the step from encode to software.
  EXPECT_EQ(HWPlan({&d, true, false, false}).Demoted(), std::nullopt);
  // Demotion changes the tier but stays on the same device.
  EXPECT_EQ(HWPlan({&d, true, true, true}).Demoted()->Device, &d);
}

}  // namespace
}  // namespace orvo::transcode
