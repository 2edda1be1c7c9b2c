// The transcoder's start-up probes apart from its manager: what ffmpeg offers and which hardware
// works. Every ffmpeg start costs a few hundred milliseconds of loading, so the run command
// starts them first and lets the rest of its start-up overlap them, and ffmpeg's answers are
// kept for the next start.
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
#include "transcode/kept_inventory.h"

namespace orvo::transcode {

// What the inventory check beside the running server has to settle: a kept inventory taken at
// start, still to be confirmed by ffmpeg's own version output; or a reading that ran out of
// time at start, to be read again with more time.
struct KeptCheck {
  std::string file;           // where the inventory is kept; "" when it is not kept
  std::string versionOutput;  // the version output it was kept under
  bool outOfTime = false;     // the start's reading ran out of time: nothing to confirm, read again
};

// What the probes learned.
struct Probed {
  std::string ffmpegVersion;  // empty when the version line was not read
  FfInventory inv;            // all empty when the inventory failed
  bool zscale = false, tonemapx = false, textBurn = false;
  std::optional<HWCaps> hw;              // none when no device works
  std::optional<KeptCheck> unconfirmed;  // set when the inventory came from the kept file or ran out of time
};

// The features of a version and inventory.
Probed featuresOf(std::string version, FfInventory inv);

// One reading of ffmpeg's version output and feature inventory, run at once within the limits.
struct FilterReading {
  toolrun::ToolOutput version;
  base::Result<FfInventory> inv = base::Fail("not run");
};
FilterReading readFilters(const base::Context& ctx, const toolrun::Runner& tools, const std::string& ffmpeg,
                          const base::Logger& log, const InventoryLimits& limits = StartLimits);
// The error of a run of the reading that ran out of time; none when every run ended in time.
std::optional<base::Error> outOfTime(const FilterReading& r);

// Keeps a successful reading in file for later starts, under the identity of the ffmpeg file it
// came from; removes the file when the reading failed, so that no start adopts an outdated one.
// A reading that ran out of time says nothing of ffmpeg and leaves the file as it is.
void keepReading(const std::string& file, const FileIdentity& binary, const FilterReading& r, const base::Logger& log);

// ffmpeg's version and feature inventory, with the result's log lines; hw is left unset. Never
// fails: a missing feature only removes that ability, and a reading that ran out of time is
// marked for the inventory check. A reading cut short by the end of ctx logs nothing.
Probed probeFilters(const base::Context& ctx, const toolrun::Runner& tools, const std::string& ffmpeg,
                    const base::Logger& log, const InventoryLimits& limits = StartLimits);

// probeFilters through the inventory kept in file: when it was kept for this very ffmpeg file it
// is taken at once, with the same log lines, and marked unconfirmed; otherwise ffmpeg is read
// and the result kept.
Probed probeFiltersKept(const base::Context& ctx, const toolrun::Runner& tools, const std::string& ffmpeg,
                        const base::Logger& log, const std::string& file, const InventoryLimits& limits = StartLimits);

// The host's verified hardware devices over that inventory; a root other than "" moves the
// device folders discovery reads under it.
std::optional<HWCaps> probeHW(const base::Context& ctx, const toolrun::Runner& tools, const std::string& ffmpeg,
                              const FfInventory& inv, const base::Logger& log, std::string_view root = "");

// Both probes, in order, on a thread of their own from construction; the feature probe goes
// through the inventory kept in keptFile unless that is empty. Destruction before Take cancels
// them and waits for their runs to end, quietly: a start-up that failed has its own error to tell.
class EarlyProbe {
 public:
  EarlyProbe(const base::Context& ctx, const toolrun::Runner& tools, std::string ffmpeg, base::Logger log,
             std::string keptFile = "", InventoryLimits limits = StartLimits);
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
