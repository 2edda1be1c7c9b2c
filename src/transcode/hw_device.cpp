/*
 * Turns a device record into the ffmpeg arguments for one run, branching on its Kind and on the
 * table of recipes below. A command line combines the global arguments, which create a named
 * device, with decode arguments that refer to that name, a filter chain and encoder arguments. The
 * names va, qs and cu must therefore stay the same across the builders. Nothing here keeps state
 * or runs ffmpeg.
 */
#include "transcode/hw_device.h"

#include <fmt/format.h>

#include <array>

namespace orvo::transcode {

namespace {

// The "qsv" row decodes through VA-API and maps frames to Quick Sync inside the filter chain.
constexpr std::array<Recipe, 4> recipes{{
    {"videotoolbox", "videotoolbox", "videotoolbox_vld", "h264_videotoolbox", "hevc_videotoolbox", "scale_vt", "", ""},
    {"vaapi", "vaapi", "vaapi", "h264_vaapi", "hevc_vaapi", "scale_vaapi", "tonemap_vaapi", "overlay_vaapi"},
    {"qsv", "vaapi", "vaapi", "h264_qsv", "hevc_qsv", "vpp_qsv", "vpp_qsv", "overlay_qsv"},
    {"nvenc", "cuda", "cuda", "h264_nvenc", "hevc_nvenc", "scale_cuda", "tonemap_cuda", "overlay_cuda"},
}};

std::string kbit(int kbps) { return fmt::format("{}k", kbps); }

// "w=W:h=H:" when both are above 0, else empty.
std::string sizePart(int width, int height) {
  return width > 0 && height > 0 ? fmt::format("w={}:h={}:", width, height) : std::string();
}

}  // namespace

const Recipe* vendorRecipe(std::string_view kind) {
  // The pointer leads into the static table, so it stays valid for the whole run of the program.
  for (const Recipe& r : recipes)
    if (r.kind == kind) return &r;
  return nullptr;
}

// The flags count as 0 or 1, so Decode and Scale without ToneMap give 2. The device sort uses this
// to order devices of equal kind.
int score(const Device& d) { return int(d.Decode) + int(d.Scale) + int(d.ToneMap); }

int kindRank(std::string_view kind) {
  if (kind == "videotoolbox") return 0;
  if (kind == "qsv") return 1;
  if (kind == "nvenc") return 2;
  return 3;
}

// The pointer leads into Devices and is good only while that vector is neither changed nor
// destroyed.
const Device* HWCaps::Auto() const { return Devices.empty() ? nullptr : &Devices.front(); }

const Device* HWCaps::ByID(std::string_view id) const {
  for (const Device& d : Devices)
    if (d.ID == id) return &d;
  return nullptr;
}

std::vector<std::string> hwGlobalArgs(const Device& d) {
  // The order matters: qs is derived from va by "@va", so va has to be created first.
  if (d.Kind == "qsv")
    return {"-init_hw_device", "vaapi=va:" + d.Path, "-init_hw_device", "qsv=qs@va", "-filter_hw_device", "qs"};
  if (d.Kind == "nvenc") return {"-init_hw_device", "cuda=cu:" + d.Path, "-filter_hw_device", "cu"};
  if (d.Kind == "vaapi") return {"-init_hw_device", "vaapi=va:" + d.Path, "-filter_hw_device", "va"};
  return {};
}

std::vector<std::string> hwDecodeArgs(const Device& d, bool onDevice) {
  const Recipe* r = vendorRecipe(d.Kind);
  if (!r) return {};
  std::vector<std::string> a{"-hwaccel", std::string(r->hwaccel)};
  // Both kinds decode through VA-API, so "qsv" names va here although its filters run on qs.
  if (d.Kind == "qsv" || d.Kind == "vaapi") a.insert(a.end(), {"-hwaccel_device", "va"});
  if (d.Kind == "nvenc") a.insert(a.end(), {"-hwaccel_device", "cu"});
  // Without an output format ffmpeg copies decoded frames back to system memory, where software
  // filters can reach them.
  if (onDevice) a.insert(a.end(), {"-hwaccel_output_format", std::string(r->hwFrames)});
  return a;
}

std::vector<std::string> hwEncoderArgs(const Device& d, int kbps, bool pixFmt) {
  // The buffer holds two seconds at the peak rate: 4000 gives R "4000k" and B "8000k".
  std::string R = kbit(kbps), B = kbit(2 * kbps);
  std::vector<std::string> a;
  // The forced IDR option is spelled with an underscore here and with a hyphen for nvenc. The
  // nvenc branch sets a quality target with R as its ceiling instead of an average bit rate.
  if (d.Kind == "qsv") a = {"-c:v", "h264_qsv", "-b:v", R, "-maxrate", R, "-bufsize", B, "-forced_idr", "1"};
  else if (d.Kind == "nvenc")
    a = {"-c:v", "h264_nvenc", "-preset",     "p4", "-tune",    "hq", "-rc",      "vbr",
         "-cq",  "23",         "-forced-idr", "1",  "-maxrate", R,    "-bufsize", B};
  else if (d.Kind == "vaapi") a = {"-c:v", "h264_vaapi", "-rc_mode", "VBR", "-b:v", R, "-maxrate", R, "-bufsize", B};
  else if (d.Kind == "videotoolbox") a = {"-c:v", "h264_videotoolbox", "-b:v", R, "-maxrate", R, "-bufsize", B};
  a.insert(a.end(), {"-profile:v", "high"});
  // VA-API encoders take the surface format from the frames themselves.
  if (pixFmt && d.Kind != "vaapi") a.insert(a.end(), {"-pix_fmt", d.Kind == "qsv" ? "nv12" : "yuv420p"});
  return a;
}

std::string hwFullGraph(const Device& d, int width, int height, bool toneMap, std::string_view algorithm) {
  // S carries its own trailing colon, so format= can follow directly: 1280 by 720 gives
  // "scale_cuda=w=1280:h=720:format=yuv420p", and no size gives "scale_cuda=format=yuv420p".
  std::string S = sizePart(width, height);
  if (d.Kind == "qsv")
    return "hwmap=derive_device=qsv,format=qsv,vpp_qsv=" + std::string(toneMap ? "tonemap=1:" : "") + S + "format=nv12";
  if (d.Kind == "nvenc") {
    std::string chain;
    if (toneMap)
      chain = fmt::format("tonemap_cuda=format=yuv420p:p=bt709:t=bt709:m=bt709:tonemap={}:peak=100:desat=0,",
                          algorithm.empty() ? "hable" : algorithm);
    return chain + "scale_cuda=" + S + "format=yuv420p";
  }
  if (d.Kind == "vaapi")
    return std::string(toneMap ? "tonemap_vaapi=format=nv12:t=bt709:m=bt709:p=bt709," : "") + "scale_vaapi=" + S +
           "format=nv12";
  // toneMap has no effect for this kind; hwToneMappable refuses it, so planHW does not choose
  // on-device filters for such a run.
  if (d.Kind == "videotoolbox") return width > 0 && height > 0 ? fmt::format("scale_vt=w={}:h={}", width, height) : "";
  return "";
}

}  // namespace orvo::transcode
