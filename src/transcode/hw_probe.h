// Hardware discovery and verification: render nodes and NVIDIA GPUs become candidates, and each
// candidate is proven by short ffmpeg test runs on synthetic clips. Every outside run has a
// limit; a failure only removes hardware.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "toolrun/runner.h"
#include "transcode/hw_device.h"
#include "transcode/inventory.h"

namespace orvo::transcode {

// The host facts that discovery reads.
struct ProbeEnv {
  std::string OS = "linux";
  std::string RenderDir = "/dev/dri";
  std::string DRMDir = "/sys/class/drm";
  std::string NvidiaDir = "/proc/driver/nvidia/gpus";
  std::string NvidiaCtl = "/dev/nvidiactl";
  std::string Vainfo;   // empty: no driver labels
  std::string ClipDir;  // where the probe clips' folder goes; empty: the system's temporary folder
  std::function<std::optional<std::string>(std::string_view)> LookPath;  // search-path lookup
  base::Logger Log = base::DefaultLogger();

  // The same environment with the four host folders moved under root.
  ProbeEnv Under(std::string_view root) const;
};

// The host's own facts: vainfo beside ffmpeg, else on the search path, else none.
ProbeEnv defaultProbeEnv(const std::string& ffmpeg);

// The trimmed content of a file; empty on any read error.
std::string readTrim(const std::string& path);
// The driver name of vainfo's "Driver version:" line; empty when there is none.
std::string labelFromVainfo(std::string_view output);
// vainfo's driver label for a render node (3 s limit, exit status ignored); empty when vainfo is
// not set or says nothing usable.
std::string vainfoLabel(const base::Context& ctx, const toolrun::Runner& tools, const std::string& vainfo,
                        const std::string& node);
// NVIDIA GPU names: the driver's information files, else "nvidia-smi -L" (5 s), else one
// "NVIDIA GPU" when the control device exists.
std::vector<std::string> nvidiaGPUs(const base::Context& ctx, const toolrun::Runner& tools, const ProbeEnv& env);
// The candidates of this host, with ID, Kind, Label and Path set.
std::vector<Device> enumerate(const base::Context& ctx, const toolrun::Runner& tools, const FfInventory& inv,
                              const ProbeEnv& env);

// The two synthetic test clips in a fresh folder, which goes away with this object. A path is
// empty when its clip was not made.
class ProbeClips {
 public:
  ProbeClips() = default;
  explicit ProbeClips(std::string dir) : dir_(std::move(dir)) {}
  ProbeClips(ProbeClips&& o) noexcept;
  ProbeClips& operator=(ProbeClips&&) = delete;
  ~ProbeClips();

  std::string h264;
  std::string hdr;
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

ProbeClips makeProbeClips(const toolrun::ToolContext& ctx, const toolrun::Runner& tools, const std::string& ffmpeg,
                          const FfInventory& inv, const std::string& folder, const base::Logger& log);

struct ProbeRun {
  bool ok = false;   // started and exited 0 within 8 s
  std::string tail;  // the last 300 bytes of the trimmed error output
};

// One quiet ffmpeg test run with the CUDA device order set; output goes nowhere.
ProbeRun runProbe(const toolrun::ToolContext& ctx, const toolrun::Runner& tools, const std::string& ffmpeg,
                  const std::vector<std::string>& args);

// Runs a candidate's tests in order; none when its test encode fails.
std::optional<Device> verifyDevice(const toolrun::ToolContext& ctx, const toolrun::Runner& tools,
                                   const std::string& ffmpeg, const FfInventory& inv, Device cand,
                                   const ProbeClips& clips, const base::Logger& log);

// Discovers and verifies every candidate (all within 25 s) and ranks the verified ones: kind,
// then score, then path. None when no device works.
std::optional<HWCaps> ProbeDevices(const base::Context& ctx, const toolrun::Runner& tools, const std::string& ffmpeg,
                                   const FfInventory& inv, const ProbeEnv& env);

}  // namespace orvo::transcode
