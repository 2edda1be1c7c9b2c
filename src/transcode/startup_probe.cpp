#include "transcode/startup_probe.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "transcode/hw_probe.h"

namespace orvo::transcode {

Probed featuresOf(std::string version, FfInventory inv) {
  Probed p;
  p.ffmpegVersion = std::move(version);
  p.inv = std::move(inv);
  p.zscale = p.inv.filters.contains("zscale");
  p.tonemapx = p.inv.filters.contains("tonemapx");
  p.textBurn = p.inv.filters.contains("subtitles");
  return p;
}

FilterReading readFilters(const base::Context& ctx, const toolrun::Runner& tools, const std::string& ffmpeg,
                          const base::Logger& log, const InventoryLimits& limits) {
  toolrun::ToolContext tctx = toolrun::ContextWithLogger(ctx.WithTimeout(limits.whole), log);
  // The version line is read beside the inventory's listings, all at once.
  FilterReading r;
  std::jthread versionRun([&] { r.version = tools.Run(tctx, false, ffmpeg, {"-version"}); });
  r.inv = inventory(tctx, tools, ffmpeg, limits.listing);
  return r;
}

std::optional<base::Error> outOfTime(const FilterReading& r) {
  if (!r.inv && r.inv.error().Is(base::ErrDeadlineExceeded)) return r.inv.error();
  if (r.version.err && r.version.err->Is(base::ErrDeadlineExceeded)) return r.version.err;
  return std::nullopt;
}

namespace {

// The features a reading gives, with their log lines.
Probed settle(const FilterReading& r, const std::string& ffmpeg, const base::Logger& log) {
  std::string version = r.version.err ? "" : versionOf(r.version.output);
  if (!r.inv) {
    log.Warn("ffmpeg inventory failed — assuming no zscale/subtitles, software only", {base::Err(r.inv.error())});
    return featuresOf(std::move(version), {});
  }
  Probed p = featuresOf(std::move(version), *r.inv);
  log.Info(fmt::format("ffmpeg {} at '{}' — zscale {}, tonemapx {}, libass {}", p.ffmpegVersion, ffmpeg, p.zscale,
                       p.tonemapx, p.textBurn));
  if (!p.zscale && !p.tonemapx) log.Warn("ffmpeg lacks tonemapx and zscale — HDR tone mapping disabled");
  if (!p.textBurn) log.Warn("ffmpeg lacks the subtitles filter (libass) — text burn-in disabled");
  return p;
}

}  // namespace

void keepReading(const std::string& file, const FileIdentity& binary, const FilterReading& r, const base::Logger& log) {
  if (outOfTime(r)) return;
  if (r.version.err || !r.inv) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return;
  }
  KeptInventory k{
      .binary = binary, .versionOutput = r.version.output, .version = versionOf(r.version.output), .inv = *r.inv};
  if (auto w = writeKept(file, k); !w) log.Warn("cannot keep the ffmpeg inventory", {base::Err(w.error())});
}

namespace {

// The features of a fresh reading; one whose inventory ran out of time is left to the check,
// which keeps what it reads in file ("" keeps nothing).
Probed settleFresh(const base::Context& ctx, const FilterReading& r, const std::string& ffmpeg, const base::Logger& log,
                   const std::string& file) {
  // The start was abandoned: its own error tells why, and nothing here was learned of ffmpeg.
  if (ctx.Done()) return {};
  Probed p = settle(r, ffmpeg, log);
  if (!r.inv && outOfTime(r)) p.unconfirmed = KeptCheck{.file = file, .versionOutput = "", .outOfTime = true};
  return p;
}

}  // namespace

Probed probeFilters(const base::Context& ctx, const toolrun::Runner& tools, const std::string& ffmpeg,
                    const base::Logger& log, const InventoryLimits& limits) {
  return settleFresh(ctx, readFilters(ctx, tools, ffmpeg, log, limits), ffmpeg, log, "");
}

Probed probeFiltersKept(const base::Context& ctx, const toolrun::Runner& tools, const std::string& ffmpeg,
                        const base::Logger& log, const std::string& file, const InventoryLimits& limits) {
  std::optional<FileIdentity> binary = identify(ffmpeg);
  if (!binary) return probeFilters(ctx, tools, ffmpeg, log, limits);
  if (auto kept = readKept(file); kept && kept->binary == *binary) {
    // The same lines as a fresh reading, so the log reads alike whichever way the start went.
    FilterReading same{.version = {kept->versionOutput, std::nullopt}, .inv = std::move(kept->inv)};
    Probed p = settle(same, ffmpeg, log);
    p.unconfirmed = KeptCheck{file, std::move(kept->versionOutput)};
    return p;
  }
  // Read after the file's identity was taken: a file replaced in between is read again next time.
  FilterReading r = readFilters(ctx, tools, ffmpeg, log, limits);
  if (!ctx.Done()) keepReading(file, *binary, r, log);
  return settleFresh(ctx, r, ffmpeg, log, file);
}

std::optional<HWCaps> probeHW(const base::Context& ctx, const toolrun::Runner& tools, const std::string& ffmpeg,
                              const FfInventory& inv, const base::Logger& log, std::string_view root) {
  ProbeEnv env = defaultProbeEnv(ffmpeg).Under(root);
  env.Log = log;
  return ProbeDevices(ctx, tools, ffmpeg, inv, env);
}

EarlyProbe::EarlyProbe(const base::Context& ctx, const toolrun::Runner& tools, std::string ffmpeg, base::Logger log,
                       std::string keptFile, InventoryLimits limits)
    : ctx_(ctx.WithCancel()),
      thread_([this, &tools, ffmpeg = std::move(ffmpeg), log = std::move(log), keptFile = std::move(keptFile), limits] {
        Probed p = keptFile.empty() ? probeFilters(ctx_, tools, ffmpeg, log, limits)
                                    : probeFiltersKept(ctx_, tools, ffmpeg, log, keptFile, limits);
        if (!ctx_.Done()) p.hw = probeHW(ctx_, tools, ffmpeg, p.inv, log);
        probed_ = std::move(p);
      }) {}

EarlyProbe::~EarlyProbe() {
  ctx_.Cancel();
  if (thread_.joinable()) thread_.join();
}

Probed EarlyProbe::Take() {
  if (thread_.joinable()) thread_.join();
  return std::move(probed_);
}

}  // namespace orvo::transcode
