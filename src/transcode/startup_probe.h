// The transcoder's start-up probes apart from its manager: what ffmpeg offers and which hardware
// works. Every ffmpeg start costs a few hundred milliseconds of loading, so the run command
// starts them first and lets the rest of its start-up overlap them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "toolrun/runner.h"
#include "transcode/hw_device.h"
#include "transcode/inventory.h"

namespace orvo::transcode {

// What the probes learned; fixed for the life of the process.
struct Probed {
  std::string ffmpegVersion;  // empty when the version line was not read
  FfInventory inv;            // all empty when the inventory failed
  bool zscale = false, tonemapx = false, textBurn = false;
  std::optional<HWCaps> hw;  // none when no device works
};

// ffmpeg's version and feature inventory (30 s in all), with the result's log lines; hw is left
// unset. Never fails: a missing feature only removes that ability.
Probed probeFilters(const base::Context& ctx, const toolrun::Runner& tools, const std::string& ffmpeg,
                    const base::Logger& log);

// The host's verified hardware devices over that inventory; a root other than "" moves the
// device folders discovery reads under it.
std::optional<HWCaps> probeHW(const base::Context& ctx, const toolrun::Runner& tools, const std::string& ffmpeg,
                              const FfInventory& inv, const base::Logger& log, std::string_view root = "");

// Both probes, in order, on a thread of their own from construction. Destruction before Take
// cancels them and waits for their runs to end.
class EarlyProbe {
 public:
  EarlyProbe(const base::Context& ctx, const toolrun::Runner& tools, std::string ffmpeg, base::Logger log);
  ~EarlyProbe();
  EarlyProbe(const EarlyProbe&) = delete;
  EarlyProbe& operator=(const EarlyProbe&) = delete;

  // Waits for the probes and hands their result over (once).
  Probed Take();

 private:
  base::Context ctx_;
  Probed probed_;
  std::jthread thread_;
};

}  // namespace orvo::transcode
