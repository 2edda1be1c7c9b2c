/*
 * Finds hardware video devices and proves by short ffmpeg runs what each can do. ProbeDevices
 * lists candidates from the system's device nodes and ffmpeg's inventory, makes small test clips,
 * then verifies the candidates in parallel and sorts the survivors. The verification builds its
 * commands with the same argument builders that describe real hardware runs, so a passed test
 * speaks for those arguments. Failures here lower a device's flags or drop it, and an empty result
 * means software transcoding.
 */
#include "transcode/hw_probe.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"

namespace orvo::transcode {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The limits nest: each helper or ffmpeg run has its own, and deviceProbeLimit caps enumeration,
// clips and tests together. A run started 20 s into the probe has at most 5 s left, not 8.
constexpr auto vainfoLimit = 3s;
constexpr auto nvidiaSmiLimit = 5s;
constexpr auto probeRunLimit = 8s;
constexpr auto deviceProbeLimit = 25s;
constexpr std::size_t probeTailBytes = 300;

constexpr std::string_view clipSource = "testsrc2=size=320x240:rate=30:duration=1";

// Runs a helper tool (vainfo, nvidia-smi) outside the job log, which is for media tools: its
// standard output, with the error output too when merged, and the exit error.
toolrun::ToolOutput runHelper(const base::Context& ctx, const toolrun::Spawner& spawner, std::vector<std::string> argv,
                              toolrun::ToolEnv env, bool merge) {
  // A context that has already ended starts no process.
  if (ctx.Done()) return {"", ctx.Err()};
  toolrun::Pipe out;
  if (auto r = out.Open(); !r) return {"", r.error()};
  toolrun::SpawnSpec spec;
  spec.argv = std::move(argv);
  spec.env = std::move(env);
  spec.stdoutFd = out.writeFd;
  if (merge) spec.stderrFd = out.writeFd;
  auto child = spawner.Spawn(spec);
  // The parent's write end must be closed before reading, or the pipe would not reach its end
  // after the child exits.
  out.CloseWrite();
  if (!child) return {"", child.error()};
  std::string captured;
  toolrun::PipeSink sink{out.readFd, [&](std::string_view b) { captured.append(b); }};
  toolrun::Supervised s = toolrun::Supervise(ctx, *child, std::span<toolrun::PipeSink>(&sink, 1));
  return {std::move(captured), toolrun::WaitError(ctx, s)};
}

template <class F>
void eachLine(std::string_view text, F&& f) {
  // The text is copied into the stream, and each view passed to f points at a line that is
  // overwritten next, so f must copy what it keeps.
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) f(std::string_view(line));
}

// The text before marker when marker occurs after the first character.
std::string_view cutBefore(std::string_view s, std::string_view marker) {
  // A marker at position 0 would leave an empty name, so the text is then returned whole.
  auto at = s.find(marker);
  return at != std::string_view::npos && at > 0 ? s.substr(0, at) : s;
}

std::string joinIDs(const std::vector<Device>& ds) {
  std::string out = "[";
  for (const Device& d : ds) out += (out.size() > 1 ? " " : "") + d.ID;
  return out + "]";
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// The root is put in front as plain text with no separator added. Only these four paths move; the
// helper tools are still taken from the real system.
ProbeEnv ProbeEnv::Under(std::string_view root) const {
  ProbeEnv e = *this;
  for (std::string* p : {&e.RenderDir, &e.DRMDir, &e.NvidiaDir, &e.NvidiaCtl}) *p = std::string(root) + *p;
  return e;
}

ProbeEnv defaultProbeEnv(const std::string& ffmpeg) {
  ProbeEnv env;
  env.LookPath = [](std::string_view name) -> std::optional<std::string> {
    auto p = toolrun::LookPath(name);
    return p ? std::optional(*p) : std::nullopt;
  };
  std::string beside = (fs::path(ffmpeg).parent_path() / "vainfo").string();
  std::error_code ec;
  // The slash test matters for a bare "ffmpeg": its parent path is empty, and the check would
  // otherwise pick up a vainfo in the working directory.
  if (ffmpeg.find('/') != std::string::npos && fs::is_regular_file(beside, ec)) env.Vainfo = beside;
  else env.Vainfo = env.LookPath("vainfo").value_or("");
  return env;
}

// A file that cannot be read looks the same as an empty one, which enumerate treats as an unknown
// vendor.
std::string readTrim(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? std::string(base::TrimSpace(*r)) : std::string();
}

std::string labelFromVainfo(std::string_view output) {
  constexpr std::string_view marker = "Driver version:";
  std::string label;
  bool found = false;
  eachLine(output, [&](std::string_view line) {
    auto at = line.find(marker);
    // Only the first line with the marker counts.
    if (found || at == std::string_view::npos) return;
    found = true;
    std::string_view text = base::TrimSpace(line.substr(at + marker.size()));
    if (text.starts_with("Intel iHD")) {
      label = "Intel iHD";
    } else if (text.starts_with("Intel i965")) {
      label = "Intel i965";
    } else if (auto forAt = text.find(" for "); text.starts_with("Mesa") && forAt != std::string_view::npos) {
      // The 5 skips " for " itself: "Mesa Gallium driver for AMD Radeon Graphics (radeonsi)"
      // becomes "AMD Radeon Graphics".
      label = base::TrimSpace(cutBefore(text.substr(forAt + 5), " ("));
    } else {
      label = text.substr(0, 40);
    }
  });
  return label;
}

std::string vainfoLabel(const base::Context& ctx, const toolrun::Runner& tools, const std::string& vainfo,
                        const std::string& node) {
  if (vainfo.empty()) return "";
  auto r = runHelper(ctx.WithTimeout(vainfoLimit), tools.Spawner(), {vainfo, "--display", "drm", "--device", node},
                     toolrun::ServerEnvWith("LIBVA_MESSAGING_LEVEL=0"), true);
  // The exit error is ignored on purpose of the label alone: whatever was printed before a failure
  // or timeout may still hold the driver line, and otherwise the label is empty.
  return labelFromVainfo(r.output);
}

// Tries three sources and stops at the first that yields a name: the driver's information files,
// then nvidia-smi, then the mere presence of the control node. A name's position becomes the GPU
// index in enumerate.
std::vector<std::string> nvidiaGPUs(const base::Context& ctx, const toolrun::Runner& tools, const ProbeEnv& env) {
  std::vector<std::string> infos;
  std::error_code ec;
  for (fs::directory_iterator it(env.NvidiaDir, ec), end; !ec && it != end; it.increment(ec))
    if (fs::path info = it->path() / "information"; fs::is_regular_file(info, ec)) infos.push_back(info.string());
  // Directory order is unspecified. Since positions turn into GPU indices, and runProbe has CUDA
  // count by PCI bus, the order has to be stable.
  std::sort(infos.begin(), infos.end());
  std::vector<std::string> names;
  for (const std::string& info : infos) {
    // A file without a Model line still adds an entry, so the GPUs after it keep their index.
    std::string name = "NVIDIA GPU";
    eachLine(readTrim(info), [&](std::string_view line) {
      auto colon = line.find(':');
      if (colon != std::string_view::npos && base::TrimSpace(line.substr(0, colon)) == "Model")
        name = base::TrimSpace(line.substr(colon + 1));
    });
    names.push_back(std::move(name));
  }
  if (!names.empty()) return names;
  if (auto smi = env.LookPath ? env.LookPath("nvidia-smi") : std::nullopt) {
    auto r = runHelper(ctx.WithTimeout(nvidiaSmiLimit), tools.Spawner(), {*smi, "-L"}, std::nullopt, false);
    if (!r.err)
      eachLine(r.output, [&](std::string_view line) {
        // "GPU 0: NVIDIA T4 (UUID: ...)" gives "NVIDIA T4"; other lines are passed over.
        auto sep = line.find(": ");
        if (line.starts_with("GPU ") && sep != std::string_view::npos)
          names.emplace_back(base::TrimSpace(cutBefore(line.substr(sep + 2), " (UUID")));
      });
    if (!names.empty()) return names;
  }
  // The control node shows that a driver is there but not how many GPUs, so one is assumed, with
  // index 0.
  if (fs::exists(env.NvidiaCtl, ec)) return {"NVIDIA GPU"};
  return {};
}

std::vector<Device> enumerate(const base::Context& ctx, const toolrun::Runner& tools, const FfInventory& inv,
                              const ProbeEnv& env) {
  // ffmpeg must have both the decoding method and the encoder, or testing the device would be
  // pointless.
  auto offers = [&](std::string_view accel, std::string_view encoder) {
    return inv.hwaccels.contains(accel) && inv.encoders.contains(encoder);
  };
  std::vector<Device> out;
  if (env.OS == "darwin") {
    if (offers("videotoolbox", "h264_videotoolbox"))
      out.push_back({.ID = "videotoolbox", .Kind = "videotoolbox", .Label = "Apple VideoToolbox", .Path = ""});
    return out;
  }
  std::vector<std::string> nodes;
  std::error_code ec;
  for (fs::directory_iterator it(env.RenderDir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) nodes.push_back(it->path().filename().string());
  // Sorting makes the candidate order, and with it the log, the same on each start.
  std::sort(nodes.begin(), nodes.end());
  for (const std::string& name : nodes) {
    std::string node = base::JoinPath(env.RenderDir, name);
    std::string vendor = readTrim(base::JoinPath(env.DRMDir, name + "/device/vendor"));
    if (vendor == "0x10de") continue;  // NVIDIA GPUs are listed by their driver below
    std::string label = vainfoLabel(ctx, tools, env.Vainfo, node);
    if (label.empty()) label = vendor == "0x1002" ? "AMD GPU" : vendor == "0x8086" ? "Intel GPU" : "GPU";
    label += " · " + name;
    // One node can yield both a "qsv" and a "vaapi" candidate. An unreadable vendor is also tried
    // as "qsv", because the test encode rejects it later if that was wrong.
    if ((vendor == "0x8086" || vendor.empty()) && offers("qsv", "h264_qsv"))
      out.push_back({.ID = "qsv:" + node, .Kind = "qsv", .Label = label, .Path = node});
    if (offers("vaapi", "h264_vaapi"))
      out.push_back({.ID = "vaapi:" + node, .Kind = "vaapi", .Label = label, .Path = node});
  }
  if (offers("cuda", "h264_nvenc")) {
    auto gpus = nvidiaGPUs(ctx, tools, env);
    // The index serves as both the ID suffix and the Path, which hwGlobalArgs passes on as
    // "cuda=cu:0" for the first GPU.
    for (std::size_t j = 0; j < gpus.size(); ++j)
      out.push_back({.ID = "nvenc:" + std::to_string(j), .Kind = "nvenc", .Label = gpus[j], .Path = std::to_string(j)});
  }
  if (!out.empty()) env.Log.Debug("hardware candidates", {{"devices", joinIDs(out)}});
  return out;
}

// The source's dir_ is emptied explicitly, so that only the new owner deletes the folder; a
// moved-from string has no guaranteed content.
ProbeClips::ProbeClips(ProbeClips&& o) noexcept
    : h264(std::move(o.h264)), hdr(std::move(o.hdr)), dir_(std::exchange(o.dir_, std::string())) {}

ProbeClips::~ProbeClips() {
  // An empty dir_ means there is no folder to delete, as after a move or a failed creation.
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

ProbeClips makeProbeClips(const toolrun::ToolContext& ctx, const toolrun::Runner& tools, const std::string& ffmpeg,
                          const FfInventory& inv, const std::string& folder, const base::Logger& log) {
  std::error_code ec;
  std::string parent = folder.empty() ? fs::temp_directory_path(ec).string() : folder;
  std::string tmpl = base::JoinPath(parent, "orvo-hwprobe-XXXXXX");
  // mkdtemp replaces the X characters inside tmpl, so from here tmpl holds the real folder path.
  if (!::mkdtemp(tmpl.data())) {
    log.Warn("hardware probe: cannot create temp dir — decode tests skipped",
             {base::Err(base::PathError("mkdirtemp", tmpl, errno))});
    return ProbeClips();
  }
  // From here clips owns the folder, and its destructor removes the files whichever way the probe
  // ends.
  ProbeClips clips(tmpl);
  // The two clips are independent software encodes: made at once.
  std::jthread h264([&] {
    if (!inv.encoders.contains("libx264")) return;
    std::string path = base::JoinPath(tmpl, "probe-h264.mp4");
    auto r = runProbe(ctx, tools, ffmpeg,
                      {"-y", "-f", "lavfi", "-i", std::string(clipSource), "-c:v", "libx264", "-preset", "ultrafast",
                       "-pix_fmt", "yuv420p", "-g", "15", "-an", "-f", "mp4", path});
    if (r.ok) clips.h264 = path;
    else log.Warn("hardware probe: h264 clip synthesis failed — decode tests skipped", {{"stderr", r.tail}});
  });
  // This clip is 10-bit BT.2020 with the PQ transfer and mastering metadata, so it serves both the
  // HEVC decode test and the tone-map test. It is made on the calling thread while the other
  // thread writes a different member, so no lock is needed.
  if (inv.encoders.contains("libx265")) {
    std::string path = base::JoinPath(tmpl, "probe-hdr.mkv");
    auto r = runProbe(ctx, tools, ffmpeg,
                      {"-y",
                       "-f",
                       "lavfi",
                       "-i",
                       std::string(clipSource),
                       "-c:v",
                       "libx265",
                       "-preset",
                       "ultrafast",
                       "-pix_fmt",
                       "yuv420p10le",
                       "-color_primaries",
                       "bt2020",
                       "-color_trc",
                       "smpte2084",
                       "-colorspace",
                       "bt2020nc",
                       "-x265-params",
                       "log-level=error:master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)"
                       "L(10000000,1):max-cll=1000,400",
                       "-an",
                       "-f",
                       "matroska",
                       path});
    if (r.ok) clips.hdr = path;
    else log.Debug("hardware probe: hdr clip synthesis failed — hevc/tone-map tests skipped", {{"stderr", r.tail}});
  }
  // The thread writes into clips by reference, so it must finish before clips is returned. Leaving
  // this to the jthread destructor would be too late, as that runs after the return value has been
  // made.
  h264.join();
  return clips;
}

// The shared runner for clips and device tests. -nostdin keeps ffmpeg from reading the server's
// input, and "-v error" leaves mostly the cause of a failure in the output.
ProbeRun runProbe(const toolrun::ToolContext& ctx, const toolrun::Runner& tools, const std::string& ffmpeg,
                  const std::vector<std::string>& args) {
  auto r =
      tools.RunEnvLines(ctx.WithTimeout(probeRunLimit), false, toolrun::ServerEnvWith("CUDA_DEVICE_ORDER=PCI_BUS_ID"),
                        nullptr, ffmpeg, concat({"-hide_banner", "-v", "error", "-nostdin"}, args));
  std::string_view text = base::TrimSpace(r.output);
  // The end of the output is kept, where ffmpeg's final error stands: of 1000 bytes, the last 300.
  if (text.size() > probeTailBytes) text = text.substr(text.size() - probeTailBytes);
  return {!r.err, std::string(text)};
}

// The tests build on each other. The H.264 encode decides whether the device is kept at all; later
// failures only leave a flag false. Scaling needs decoding, and tone mapping needs HEVC decoding
// and scaling, so a missing clip also leaves the flags that depend on it false.
std::optional<Device> verifyDevice(const toolrun::ToolContext& ctx, const toolrun::Runner& tools,
                                   const std::string& ffmpeg, const FfInventory& inv, Device cand,
                                   const ProbeClips& clips, const base::Logger& log) {
  const Recipe* recipe = vendorRecipe(cand.Kind);
  if (!recipe) return std::nullopt;
  // The global arguments must come first so that the device exists when the other options name it.
  // The null output discards the result, as only success matters.
  auto test = [&](const std::vector<std::string>& args) {
    return runProbe(ctx, tools, ffmpeg, concat(hwGlobalArgs(cand), concat(args, {"-f", "null", "-"})));
  };
  auto encodeTest = [&](std::string_view encoder) {
    // The generated picture lets encoding be tested even when no clip could be made.
    std::vector<std::string> a{"-f", "lavfi", "-i", "color=black:s=320x240:d=0.5"};
    if (cand.Kind == "qsv") a.insert(a.end(), {"-pix_fmt", "nv12"});
    // This encoder accepts only frames in device memory, so the software picture has to be
    // uploaded first.
    if (cand.Kind == "vaapi") a.insert(a.end(), {"-vf", "format=nv12,hwupload"});
    a.insert(a.end(), {"-c:v", std::string(encoder)});
    return test(a);
  };
  // Decode on the device, filter with the full chain at 160x120 and encode.
  auto chainTest = [&](const std::string& clip, bool toneMap) {
    auto a = concat(hwDecodeArgs(cand, true), {"-i", clip, "-vf", hwFullGraph(cand, 160, 120, toneMap, "hable")});
    return test(concat(a, hwEncoderArgs(cand, 1000, false)));
  };
  // The result is false by design: "r.ok || failed(...)" logs only on failure and gives the flag
  // its value in one expression.
  auto failed = [&](std::string_view msg, const ProbeRun& r) {
    log.Debug(msg, {{"device", cand.ID}, {"stderr", r.tail}});
    return false;
  };

  if (auto r = encodeTest(recipe->encoder); !r.ok) {
    log.Warn("hardware candidate rejected — test encode failed",
             {{"device", cand.ID}, {"encoder", recipe->encoder}, {"stderr", r.tail}});
    return std::nullopt;
  }
  cand.H264 = true;
  if (inv.encoders.contains(recipe->hevcEncoder)) cand.HEVC = encodeTest(recipe->hevcEncoder).ok;
  if (!clips.h264.empty()) {
    // With onDevice false the frames return to system memory, so this tests decoding apart from
    // the device filters.
    auto r = test(concat(hwDecodeArgs(cand, false), {"-i", clips.h264}));
    cand.Decode = r.ok || failed("hardware decode test failed", r);
  }
  if (cand.Decode && inv.filters.contains(recipe->scaleFilter)) {
    auto r = chainTest(clips.h264, false);
    cand.Scale = r.ok || failed("hardware scale test failed", r);
  }
  if (cand.Decode && !clips.hdr.empty()) {
    auto r = test(concat(hwDecodeArgs(cand, false), {"-i", clips.hdr}));
    cand.DecodeHEVC = r.ok || failed("hardware hevc decode test failed", r);
  }
  // Running the full chain on the HDR clip covers decoding, tone mapping, scaling and encoding in
  // one go.
  if (cand.DecodeHEVC && cand.Scale && !recipe->tonemapFilter.empty() && inv.filters.contains(recipe->tonemapFilter)) {
    auto r = chainTest(clips.hdr, true);
    cand.ToneMap = r.ok || failed("hardware tone-map test failed", r);
  }
  cand.Overlay = !recipe->overlayFilter.empty() && inv.filters.contains(recipe->overlayFilter);
  log.Info("hardware device verified", {{"device", cand.ID},
                                        {"label", cand.Label},
                                        {"h264", cand.H264},
                                        {"hevc", cand.HEVC},
                                        {"decode", cand.Decode},
                                        {"decodeHevc", cand.DecodeHEVC},
                                        {"scale", cand.Scale},
                                        {"tonemap", cand.ToneMap}});
  return cand;
}

std::optional<HWCaps> ProbeDevices(const base::Context& ctx, const toolrun::Runner& tools, const std::string& ffmpeg,
                                   const FfInventory& inv, const ProbeEnv& env) {
  // The shorter deadline goes into every step below, so a hanging driver cannot hold up the probe
  // for the sum of all the single limits.
  base::Context limited = ctx.WithTimeout(deviceProbeLimit);
  toolrun::ToolContext tctx(limited, env.Log);
  auto cands = enumerate(limited, tools, inv, env);
  if (cands.empty()) {
    env.Log.Info("no hardware acceleration candidates — software transcoding");
    return std::nullopt;
  }
  ProbeClips clips = makeProbeClips(tctx, tools, ffmpeg, inv, env.ClipDir, env.Log);
  // Each task writes only its own slot, and the vector is not resized meanwhile, so the tasks need
  // no lock and the candidate order is kept.
  std::vector<std::optional<Device>> slots(cands.size());
  {
    // The inner scope ends by joining all the threads, so every slot is written before it is read.
    // i is captured by value because the loop goes on changing it.
    std::vector<std::jthread> tasks;
    for (std::size_t i = 0; i < cands.size(); ++i)
      tasks.emplace_back([&, i] { slots[i] = verifyDevice(tctx, tools, ffmpeg, inv, cands[i], clips, env.Log); });
  }
  HWCaps caps;
  for (auto& s : slots)
    if (s) caps.Devices.push_back(std::move(*s));
  // The kind outranks the score: a "qsv" device with score 1 comes before an "nvenc" device with
  // score 3. Within a kind the higher score wins, then the path. The first entry is what Auto
  // returns.
  std::stable_sort(caps.Devices.begin(), caps.Devices.end(), [](const Device& a, const Device& b) {
    if (kindRank(a.Kind) != kindRank(b.Kind)) return kindRank(a.Kind) < kindRank(b.Kind);
    if (score(a) != score(b)) return score(a) > score(b);
    return a.Path < b.Path;
  });
  // No value is returned instead of an empty list, so a result that exists holds at least one
  // device.
  if (caps.Devices.empty()) {
    env.Log.Info("no working hardware device — software transcoding");
    return std::nullopt;
  }
  env.Log.Info(
      "hardware transcoding available",
      {{"auto", caps.Devices.front().ID}, {"label", caps.Devices.front().Label}, {"devices", caps.Devices.size()}});
  return caps;
}

}  // namespace orvo::transcode
