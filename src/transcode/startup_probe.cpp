#include "transcode/startup_probe.h"

#include <fmt/format.h>

#include <chrono>

#include "transcode/hw_probe.h"

namespace orvo::transcode {

namespace {

using namespace std::chrono_literals;

constexpr auto inventoryLimit = 30s;

}  // namespace

Probed probeFilters(const base::Context& ctx, const toolrun::Runner& tools, const std::string& ffmpeg,
                    const base::Logger& log) {
  toolrun::ToolContext tctx = toolrun::ContextWithLogger(ctx.withTimeout(inventoryLimit), log);
  // The version line is read beside the inventory's listings, all at once.
  toolrun::ToolOutput version;
  base::Result<FfInventory> inv = base::Fail("not run");
  {
    std::jthread versionRun([&] { version = tools.run(tctx, false, ffmpeg, {"-version"}); });
    inv = inventory(tctx, tools, ffmpeg);
  }
  Probed p;
  if (!version.err) p.ffmpegVersion = versionOf(version.output);
  if (!inv) {
    log.warn("ffmpeg inventory failed — assuming no zscale/subtitles, software only", {base::Err(inv.error())});
    return p;
  }
  p.inv = std::move(*inv);
  p.zscale = p.inv.filters.contains("zscale");
  p.tonemapx = p.inv.filters.contains("tonemapx");
  p.textBurn = p.inv.filters.contains("subtitles");
  log.info(fmt::format("ffmpeg {} at '{}' — zscale {}, tonemapx {}, libass {}", p.ffmpegVersion, ffmpeg, p.zscale,
                       p.tonemapx, p.textBurn));
  if (!p.zscale && !p.tonemapx) log.warn("ffmpeg lacks tonemapx and zscale — HDR tone mapping disabled");
  if (!p.textBurn) log.warn("ffmpeg lacks the subtitles filter (libass) — text burn-in disabled");
  return p;
}

std::optional<HWCaps> probeHW(const base::Context& ctx, const toolrun::Runner& tools, const std::string& ffmpeg,
                              const FfInventory& inv, const base::Logger& log, std::string_view root) {
  ProbeEnv env = defaultProbeEnv(ffmpeg).under(root);
  env.Log = log;
  return ProbeDevices(ctx, tools, ffmpeg, inv, env);
}

EarlyProbe::EarlyProbe(const base::Context& ctx, const toolrun::Runner& tools, std::string ffmpeg, base::Logger log)
    : ctx_(ctx.withCancel()), thread_([this, &tools, ffmpeg = std::move(ffmpeg), log = std::move(log)] {
        Probed p = probeFilters(ctx_, tools, ffmpeg, log);
        p.hw = probeHW(ctx_, tools, ffmpeg, p.inv, log);
        probed_ = std::move(p);
      }) {}

EarlyProbe::~EarlyProbe() {
  ctx_.cancel();
  if (thread_.joinable()) thread_.join();
}

Probed EarlyProbe::Take() {
  if (thread_.joinable()) thread_.join();
  return std::move(probed_);
}

}  // namespace orvo::transcode
