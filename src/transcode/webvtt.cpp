#include "transcode/webvtt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <optional>

#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "toolrun/input_limits.h"
#include "transcode/errors.h"
#include "transcode/manager.h"
#include "transcode/sub_charenc.h"

namespace orvo::transcode {

using namespace std::chrono_literals;

namespace {

constexpr auto ConvertLimit = 120s;

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether the file begins as ASS does: the subtitle filter that burns a copy in picks its reader
// by the content, and an embedded ASS stream's header is copied as the source holds it.
bool beginsAsASS(const std::string& path) {
  constexpr std::string_view Head = "[Script Info]";
  char head[Head.size()];
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd >= 0 && ::read(fd, head, sizeof head) == ssize_t(sizeof head) &&
         std::string_view(head, sizeof head) == Head;
}

// The input as it was handed over: the argument after "-i" in args, empty when there is none.
std::string givenInput(const std::vector<std::string>& args) {
  auto at = std::find(args.begin(), args.end(), "-i");
  return at != args.end() && std::next(at) != args.end() ? *std::next(at) : std::string();
}

// A tool's words with the input as it was handed over named by the file's real path.
std::string namedInput(std::string text, const std::vector<std::string>& args, const base::LibraryFile& input) {
  if (const std::string given = givenInput(args); !given.empty()) {
    for (auto pos = text.find(given); pos != std::string::npos; pos = text.find(given, pos))
      text.replace(pos, given.size(), input.ToolPath());
  }
  return input.Named(text);
}

}  // namespace

base::Result<void> SubtitleFileFits(const base::LibraryFile& file, int64_t maxBytes) {
  if (file.size() <= maxBytes) return {};
  return base::Fail(base::Error(
      fmt::format("{}: {} bytes, more than the {} a subtitle may hold", file.RealPath(), file.size(), maxBytes),
      &ErrSubtitleTooLarge));
}

// One conversion in progress: its outcome, raised once when it has ended.
struct VTTExtractor::ExtractRun {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  base::Result<void> err;
};

VTTExtractor::VTTExtractor(const Manager& m) : VTTExtractor(m.Ffmpeg(), m.Spawner(), m.Log()) {}

VTTExtractor::VTTExtractor(std::string ffmpeg, const toolrun::Spawner& spawner, base::Logger log, int64_t maxBytes)
    : ffmpeg_(std::move(ffmpeg)), tools_(spawner, log), log_(std::move(log)), maxBytes_(maxBytes) {}

base::Result<void> VTTExtractor::ExtractVTT(const base::Context& ctx, const base::LibraryFile& media,
                                            int64_t streamIndex, const std::string& out) {
  return Extract(ctx, out, [&](const base::Context& c) { return ConvertStream(c, media, streamIndex, "webvtt", out); });
}

base::Result<void> VTTExtractor::ExtractSidecarVTT(const base::Context& ctx, const base::LibraryFile& sidecar,
                                                   const std::string& out) {
  return Extract(ctx, out, [&](const base::Context& c) { return ConvertSubtitleFile(c, sidecar, "webvtt", out); });
}

base::Result<void> VTTExtractor::ConvertStream(const base::Context& ctx, const base::LibraryFile& media,
                                               int64_t streamIndex, std::string_view format,
                                               const std::string& out) const {
  std::vector<std::string> args;
  toolrun::AppendInput(args, toolrun::InputKind::Media, media.ToolPath());
  args.insert(args.end(), {"-map", "0:" + std::to_string(streamIndex)});
  return runConvert(ctx, out, media, fmt::format("stream {} of ", streamIndex), toolrun::InputKind::Media, args,
                    format);
}

base::Result<void> VTTExtractor::ConvertSubtitleFile(const base::Context& ctx, const base::LibraryFile& file,
                                                     std::string_view format, const std::string& out) const {
  if (auto fits = SubtitleFileFits(file, maxBytes_); !fits) return fits;
  std::vector<std::string> args;
  std::string charenc = charencForFFmpeg(DetectSubCharenc(file.ToolPath()));
  if (!charenc.empty()) args = {"-sub_charenc", charenc};
  toolrun::AppendInput(args, toolrun::InputKind::Subtitle, file.ToolPath(), file.size());
  args.insert(args.end(), {"-map", "0:s:0"});
  return runConvert(ctx, out, file, "", toolrun::InputKind::Subtitle, args, format);
}

base::Result<void> VTTExtractor::Extract(const base::Context& ctx, const std::string& out,
                                         const std::function<base::Result<void>(const base::Context&)>& convert) {
  bool joined = false;
  auto r = extractOnce(ctx, out, convert, joined);
  // The request whose conversion this one joined went away; this client is still here, so it
  // converts for itself, once.
  if (!r && joined && r.error().Is(base::ErrCanceled) && !ctx.Done()) return extractOnce(ctx, out, convert, joined);
  return r;
}

base::Result<void> VTTExtractor::extractOnce(const base::Context& ctx, const std::string& out,
                                             const std::function<base::Result<void>(const base::Context&)>& convert,
                                             bool& joined) {
  joined = false;
  if (exists(out)) return {};
  std::shared_ptr<ExtractRun> run;
  {
    std::lock_guard lock(extractMu_);
    if (auto it = extracts_.find(out); it != extracts_.end()) {
      run = it->second;
      joined = true;
    } else {
      run = std::make_shared<ExtractRun>();
      extracts_.emplace(out, run);
    }
  }
  if (joined) {
    log_.Debug("webvtt extraction already running — waiting for it", {{"out", out}});
    std::unique_lock lock(run->mu);
    if (!ctx.Wait(lock, run->cv, [&] { return run->done; })) return base::Fail(ctx.Err());
    return run->err;
  }
  auto err = convert(ctx);
  // Leave the table before waking the joiners, so one that converts again starts a run of its own.
  {
    std::lock_guard lock(extractMu_);
    extracts_.erase(out);
  }
  {
    std::lock_guard lock(run->mu);
    run->err = err;
    run->done = true;
  }
  run->cv.notify_all();
  return err;
}

base::Result<void> VTTExtractor::runConvert(const base::Context& ctx, const std::string& out,
                                            const base::LibraryFile& input, std::string_view what,
                                            toolrun::InputKind kind, const std::vector<std::string>& inputArgs,
                                            std::string_view format) const {
  if (auto ok = base::MkdirAll(std::filesystem::path(out).parent_path().string(), base::PrivateDirMode); !ok) return ok;
  const base::Context limited = ctx.WithTimeout(ConvertLimit);
  const std::string tmp = out + ".tmp";
  std::vector<std::string> args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  args.insert(args.end(), inputArgs.begin(), inputArgs.end());
  // ffmpeg stops once the output holds more than the limit, whatever is left to read.
  args.insert(args.end(),
              {"-fs", std::to_string(maxBytes_ + 1), "-c:s", std::string(format), "-f", std::string(format), tmp});
  auto run = tools_.RunEnv(toolrun::ContextWithLogger(limited, log_).WithInput(input.Input()), false, true,
                           std::nullopt, ffmpeg_, args);
  const std::string failure = std::string(format) + " extraction: ";
  if (run.err) {
    ::unlink(tmp.c_str());
    if (limited.Done()) return base::Fail(limited.Err());
    if (std::string refused = toolrun::RefusedFormat(run.output); !refused.empty())
      return base::Fail(
          base::Error(failure + input.RealPath() + ": " + toolrun::RefusalText(kind, refused), &ErrInputFormat));
    // A subtitle file whose content no format recognises (a lone MicroDVD line) is of no format
    // the server reads, as one of a format off the list is.
    if (kind == toolrun::InputKind::Subtitle && toolrun::NoReaderTook(run.output, givenInput(inputArgs)))
      return base::Fail(
          base::Error(failure + input.RealPath() + ": no text subtitle format reads it", &ErrInputFormat));
    std::string_view text = base::TrimSpace(run.output);
    return base::Fail(failure + namedInput(std::string(text.empty() ? run.err->Message() : text), inputArgs, input));
  }
  struct stat st {};
  if (::stat(tmp.c_str(), &st) == 0 && st.st_size > maxBytes_) {
    ::unlink(tmp.c_str());
    return base::Fail(base::Error(
        fmt::format("{}{}{}: more than the {} bytes a subtitle may hold", failure, what, input.RealPath(), maxBytes_),
        &ErrSubtitleTooLarge));
  }
  if (format == "ass" && !beginsAsASS(tmp)) {
    ::unlink(tmp.c_str());
    return base::Fail(
        base::Error(failure + std::string(what) + input.RealPath() + ": does not begin as ASS does", &ErrInputFormat));
  }
  if (::rename(tmp.c_str(), out.c_str()) != 0) return base::Fail(base::PathError("rename", out, errno));
  return {};
}

}  // namespace orvo::transcode
