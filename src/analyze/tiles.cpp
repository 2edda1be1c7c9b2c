#include "analyze/tiles.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "toolrun/input_limits.h"

namespace orvo::analyze {

namespace {

constexpr std::size_t tilesTailBytes = 600;

std::string specText(const TileSpec& s) {
  return fmt::format("{{IntervalMs:{} Width:{} Cols:{} Rows:{} Quality:{}}}", s.IntervalMs, s.Width, s.Cols, s.Rows,
                     s.Quality);
}

// The image writer reads "%" in its output name as the start of a number pattern; a data
// folder holding "%" must reach it as "%%". A relative folder is anchored so that it cannot
// read as an option or a protocol.
std::string outputPattern(std::string_view outDir) {
  std::string dir;
  if (!outDir.starts_with('/')) dir = "./";
  for (char c : outDir) {
    dir += c;
    if (c == '%') dir += '%';
  }
  return base::JoinPath(dir, "tile-%d.jpg");
}

std::vector<std::string> tileArgs(std::string_view input, std::string_view outDir, const std::optional<HWInput>& hw,
                                  const TileSpec& spec, bool withProgress) {
  std::vector<std::string> args{"-nostdin", "-hide_banner", "-y"};
  if (withProgress) {
    args.insert(args.end(), {"-v", "info", "-nostats"});
  } else {
    args.insert(args.end(), {"-v", "error"});
  }
  if (hw) {
    args.insert(args.end(), hw->Global.begin(), hw->Global.end());
    args.insert(args.end(), hw->Input.begin(), hw->Input.end());
  }
  // Thumbnails seconds apart need only the key frames, which skips nearly all decoding.
  args.insert(args.end(), {"-skip_frame", "nokey"});
  toolrun::AppendInput(args, toolrun::InputKind::Media, input);
  args.insert(args.end(), {"-map", "0:V:0", "-an", "-sn", "-dn"});
  std::string chain = fmt::format("fps=1000/{},scale={}:-2,", spec.IntervalMs, spec.Width);
  if (withProgress) chain += "showinfo,";
  chain += fmt::format("tile={}x{}", spec.Cols, spec.Rows);
  args.insert(args.end(), {"-vf", chain, "-fps_mode", "passthrough", "-c:v", "mjpeg", "-q:v",
                           std::to_string(spec.Quality), "-f", "image2", "-start_number", "0", outputPattern(outDir)});
  return args;
}

// Cancels its context when no thumbnail came for the stall limit; every thumbnail restarts the
// count.
class StallWatch {
 public:
  StallWatch(const base::Context& parent, base::Context::Clock::duration limit)
      : ctx_(parent.WithCancel()),
        limit_(limit),
        due_(base::Context::Clock::now() + limit),
        thread_([this](std::stop_token stop) { watch(stop); }) {}
  ~StallWatch() {
    thread_.request_stop();
    cv_.notify_all();
  }
  const base::Context& ctx() const { return ctx_; }
  void thumbnail() {
    std::lock_guard lock(mu_);
    due_ = base::Context::Clock::now() + limit_;
  }
  bool stalled() const {
    std::lock_guard lock(mu_);
    return stalled_;
  }

 private:
  void watch(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (base::Context::Clock::now() >= due_) {
        stalled_ = true;
        ctx_.Cancel();
        return;
      }
      // The wait reads its deadline while the lock is released, so it gets a copy: thumbnail()
      // moves due_ meanwhile.
      const auto due = due_;
      cv_.wait_until(lock, stop, due, [] { return false; });
    }
  }
  base::Context ctx_;
  base::Context::Clock::duration limit_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  base::Context::Clock::time_point due_;
  bool stalled_ = false;
  std::jthread thread_;
};

}  // namespace

base::Context::Clock::duration TilesTimeLimit(int64_t durationMs) {
  using namespace std::chrono;
  if (durationMs <= 0) return hours(4);
  return minutes(10) + milliseconds(durationMs) * 3;
}

std::optional<double> parseShowinfoTime(std::string_view line) {
  static const RE2 frameLine(R"(^\[Parsed_showinfo_\d+ @ [^\]]+\] n:\s*\d+ pts:\s*\S+ pts_time:\s*(-?[0-9.]+))");
  re2::StringPiece num;
  if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), frameLine, &num)) return std::nullopt;
  double t = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), t);
  if (ec != std::errc() || end != num.data() + num.size()) return std::nullopt;
  return t;
}

base::Result<int> CountTiles(std::string_view dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(std::filesystem::path(dir), ec);
  if (ec) return base::Fail(base::Error(fmt::format("open {}: {}", dir, ec.message()), nullptr, ec.value()));
  std::set<int64_t> numbers;
  // The error-code steps only: an I/O error of the disk ends the count with an error, not the
  // process with an exception.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with("tile-") || !name.ends_with(".jpg")) continue;
    std::string_view mid(name.data() + 5, name.size() - 9);
    int64_t n = 0;
    auto [end, perr] = std::from_chars(mid.data(), mid.data() + mid.size(), n);
    if (mid.empty() || perr != std::errc() || end != mid.data() + mid.size() || n < 0) continue;
    numbers.insert(n);
  }
  if (ec) return base::Fail(base::Error(fmt::format("read {}: {}", dir, ec.message()), nullptr, ec.value()));
  int count = 0;
  for (int64_t n : numbers) {
    if (n != count) break;
    ++count;
  }
  return count;
}

base::Result<int> GenerateTiles(const toolrun::Runner& runner, const toolrun::ToolContext& ctx, std::string_view ffmpeg,
                                std::string_view input, int64_t durationMs, std::string_view outDir,
                                const std::optional<HWInput>& hw, const TileSpec& spec, bool lowPriority,
                                const TileProgressFunc& progress) {
  return GenerateTilesWithin(runner, ctx, ffmpeg, input, TilesTimeLimit(durationMs), outDir, hw, spec, lowPriority,
                             progress);
}

base::Result<int> GenerateTilesWithin(const toolrun::Runner& runner, const toolrun::ToolContext& ctx,
                                      std::string_view ffmpeg, std::string_view input,
                                      base::Context::Clock::duration limit, std::string_view outDir,
                                      const std::optional<HWInput>& hw, const TileSpec& spec, bool lowPriority,
                                      const TileProgressFunc& progress, base::Context::Clock::duration stall) {
  if (spec.IntervalMs <= 0 || spec.Width <= 0 || spec.Cols <= 0 || spec.Rows <= 0) {
    return base::Fail("invalid tile spec " + specText(spec));
  }
  if (auto r = base::MakeDirs(std::filesystem::path(outDir), base::PrivateDirMode); !r) return base::Fail(r.error());

  std::vector<std::string> args = tileArgs(input, outDir, hw, spec, static_cast<bool>(progress));
  toolrun::ToolEnv env;
  if (hw) env = toolrun::ServerEnvWith("CUDA_DEVICE_ORDER=PCI_BUS_ID");

  // A hung decoder must not hold the analysis worker forever.
  toolrun::ToolContext runCtx = ctx.WithTimeout(limit);
  std::optional<StallWatch> watch;
  toolrun::ToolOutput out;
  if (progress) {
    // A decoder that stops taking thumbnails is as hung as one that never ends.
    watch.emplace(runCtx.Ctx(), stall);
    toolrun::LineFunc onLine = [&](std::string_view line) {
      auto t = parseShowinfoTime(line);
      if (!t) return false;
      watch->thumbnail();
      progress(*t);
      return true;
    };
    out = runner.RunEnvLines(ctx.On(watch->ctx()), lowPriority, env, onLine, ffmpeg, args);
  } else {
    out = runner.RunEnv(runCtx, lowPriority, true, env, ffmpeg, args);
  }

  if (out.err) {
    if (ctx.Ctx().Done()) return base::Fail(ctx.Ctx().Err());
    if (watch && watch->stalled() && !runCtx.Ctx().Done()) {
      return base::Fail(fmt::format("ffmpeg tiles {}: no thumbnail for {} ({})", input, base::FormatDuration(stall),
                                    toolrun::Tail(out.output, tilesTailBytes)));
    }
    if (runCtx.Ctx().Done()) {
      return base::Fail(fmt::format("ffmpeg tiles {}: no end within the time limit of {} ({})", input,
                                    base::FormatDuration(limit), toolrun::Tail(out.output, tilesTailBytes)));
    }
    return base::Fail(
        fmt::format("ffmpeg tiles {}: {} ({})", input, out.err->Message(), toolrun::Tail(out.output, tilesTailBytes)));
  }
  auto count = CountTiles(outDir);
  if (!count) return base::Fail(count.error());
  if (*count == 0) {
    return base::Fail(
        fmt::format("ffmpeg tiles {}: no sheets written ({})", input, toolrun::Tail(out.output, tilesTailBytes)));
  }
  // ffmpeg creates the sheets with the process umask: they get the mode of every asset file.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(std::filesystem::path(outDir), ec), end; !ec && it != end;
       it.increment(ec))
    if (::chmod(it->path().c_str(), base::PrivateFileMode) != 0)
      return base::Fail(fmt::format("chmod {}: {}", it->path().string(), base::ErrnoText(errno)));
  if (ec) return base::Fail(base::Error(fmt::format("read {}: {}", outDir, ec.message()), nullptr, ec.value()));
  return *count;
}

}  // namespace orvo::analyze
