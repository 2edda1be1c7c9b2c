#include "transcode/startup_probe.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "transcode/hw_probe.h"

namespace orvo::transcode {

namespace {

using namespace std::chrono_literals;

constexpr auto inventoryLimit = 30s;

}  // namespace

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
                          const base::Logger& log) {
  toolrun::ToolContext tctx = toolrun::ContextWithLogger(ctx.withTimeout(inventoryLimit), log);
  // The version line is read beside the inventory's listings, all at once.
  FilterReading r;
  std::jthread versionRun([&] { r.version = tools.run(tctx, false, ffmpeg, {"-version"}); });
  r.inv = inventory(tctx, tools, ffmpeg);
  return r;
}

namespace {

// The features a reading gives, with their log lines.
Probed settle(const FilterReading& r, const std::string& ffmpeg, const base::Logger& log) {
  std::string version = r.version.err ? "" : versionOf(r.version.output);
  if (!r.inv) {
    log.warn("ffmpeg inventory failed — assuming no zscale/subtitles, software only", {base::Err(r.inv.error())});
    return featuresOf(std::move(version), {});
  }
  Probed p = featuresOf(std::move(version), *r.inv);
  log.info(fmt::format("ffmpeg {} at '{}' — zscale {}, tonemapx {}, libass {}", p.ffmpegVersion, ffmpeg, p.zscale,
                       p.tonemapx, p.textBurn));
  if (!p.zscale && !p.tonemapx) log.warn("ffmpeg lacks tonemapx and zscale — HDR tone mapping disabled");
  if (!p.textBurn) log.warn("ffmpeg lacks the subtitles filter (libass) — text burn-in disabled");
  return p;
}

}  // namespace

void keepReading(const std::string& file, const FileIdentity& binary, const FilterReading& r, const base::Logger& log) {
  if (r.version.err || !r.inv) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return;
  }
  KeptInventory k{.binary = binary, .versionOutput = r.version.output, .version = versionOf(r.version.output),
                  .inv = *r.inv};
  if (auto w = writeKept(file, k); !w) log.warn("cannot keep the ffmpeg inventory", {base::Err(w.error())});
}

Probed probeFilters(const base::Context& ctx, const toolrun::Runner& tools, const std::string& ffmpeg,
                    const base::Logger& log) {
  return settle(readFilters(ctx, tools, ffmpeg, log), ffmpeg, log);
}

Probed probeFiltersKept(const base::Context& ctx, const toolrun::Runner& tools, const std::string& ffmpeg,
                        const base::Logger& log, const std::string& file) {
  std::optional<FileIdentity> binary = identify(ffmpeg);
  if (!binary) return probeFilters(ctx, tools, ffmpeg, log);
  if (auto kept = readKept(file); kept && kept->binary == *binary) {
    // The same lines as a fresh reading, so the log reads alike whichever way the start went.
    FilterReading same{.version = {kept->versionOutput, std::nullopt}, .inv = std::move(kept->inv)};
    Probed p = settle(same, ffmpeg, log);
    p.unconfirmed = KeptCheck{file, std::move(kept->versionOutput)};
    return p;
  }
  // Read after the file's identity was taken: a file replaced in between is read again next time.
  FilterReading r = readFilters(ctx, tools, ffmpeg, log);
  if (!ctx.done()) keepReading(file, *binary, r, log);
  return settle(r, ffmpeg, log);
}

std::optional<HWCaps> probeHW(const base::Context& ctx, const toolrun::Runner& tools, const std::string& ffmpeg,
                              const FfInventory& inv, const base::Logger& log, std::string_view root) {
  ProbeEnv env = defaultProbeEnv(ffmpeg).under(root);
  env.Log = log;
  return ProbeDevices(ctx, tools, ffmpeg, inv, env);
}

EarlyProbe::EarlyProbe(const base::Context& ctx, const toolrun::Runner& tools, std::string ffmpeg, base::Logger log,
                       std::string keptFile)
    : ctx_(ctx.withCancel()),
      thread_([this, &tools, ffmpeg = std::move(ffmpeg), log = std::move(log), keptFile = std::move(keptFile)] {
        Probed p = keptFile.empty() ? probeFilters(ctx_, tools, ffmpeg, log)
                                    : probeFiltersKept(ctx_, tools, ffmpeg, log, keptFile);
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
