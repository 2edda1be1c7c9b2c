/*
 * Gets Chromaprint points for a window of audio by running external tools and parsing what they
 * print. A caller first detects a backend, then passes it, with the fpcalc path if there is one,
 * to Fingerprint, which checks its arguments and builds the ffmpeg arguments both ways share. One
 * way reads binary points straight from ffmpeg; the other runs ffmpeg and fpcalc side by side,
 * joined by a pipe, and reads decimal text. Both ways end in a parser that refuses empty output,
 * so a successful result holds at least one point.
 */
#include "analyze/fingerprint.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include "analyze/frames.h"
#include "base/text.h"
#include "toolrun/input_limits.h"

namespace orvo::analyze {

namespace {

using namespace std::chrono_literals;

constexpr auto detectLimit = 20s;
constexpr auto fingerprintLimit = 10min;
constexpr std::size_t fpcalcTailBytes = 400;
// fpcalc's exit status when its input ends before "-length" seconds, which a window always does.
constexpr int fpcalcInputShort = 3;

// Reads fd to its end and throws the bytes away, so that a writer still running can finish.
void drain(int fd) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no end of input. The descriptor must be blocking: an
    // empty non-blocking pipe would fail with EAGAIN and end the loop too early.
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return;
  }
}

// Reads the whole piece as unsigned first, then as signed, so "4294967295" and "-1" both give the
// same 32 bits. Trailing characters or a number outside both ranges give none.
std::optional<uint32_t> parsePoint(std::string_view piece) {
  uint32_t u = 0;
  if (auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), u);
      ec == std::errc() && end == piece.data() + piece.size())
    return u;
  int32_t s = 0;
  if (auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), s);
      ec == std::errc() && end == piece.data() + piece.size())
    return static_cast<uint32_t>(s);
  return std::nullopt;
}

// The common ffmpeg arguments of both backends: the window of one audio stream, nothing else.
std::vector<std::string> windowArgs(std::string_view input, int audioPos, int64_t startMs, int64_t windowMs) {
  // "-ss" stands before the input, so ffmpeg seeks to the start instead of decoding up to it; a
  // start of 90500 ms is passed as "90.500".
  std::vector<std::string> args{"-nostdin", "-hide_banner", "-v", "error", "-ss", SecondsText(startMs)};
  toolrun::AppendInput(args, toolrun::InputKind::Media, input);
  args.insert(args.end(), {"-t", SecondsText(windowMs), "-map", fmt::format("0:a:{}", audioPos), "-vn", "-sn", "-dn"});
  return args;
}

// ffmpeg decodes the window to mono 16-bit samples at 11025 Hz into a pipe that fpcalc reads.
base::Result<std::vector<uint32_t>> fingerprintViaFpcalc(const toolrun::Runner& runner, const toolrun::ToolContext& ctx,
                                                         std::string_view ffmpeg, std::string_view fpcalc,
                                                         std::vector<std::string> args, std::string_view input,
                                                         int64_t windowMs, bool lowPriority) {
  // Raw samples carry no header, so rate, channel count and sample format must stay equal to those
  // in fpcalc's arguments below.
  args.insert(args.end(), {"-ac", "1", "-ar", "11025", "-f", "s16le", "-"});
  toolrun::ToolCommand ff = runner.Command(lowPriority, ffmpeg, args);
  toolrun::Pipe audio, ffErr, fpOut, fpErr;
  // All pipes open before either tool starts, so a failure here leaves no child to stop.
  for (toolrun::Pipe* p : {&audio, &ffErr, &fpOut, &fpErr})
    if (auto r = p->Open(); !r) return base::Fail(r.error());
  // fpcalc reads the pipe as its standard input, which must block.
  ::fcntl(audio.readFd, F_SETFL, ::fcntl(audio.readFd, F_GETFL) & ~O_NONBLOCK);
  ff.spec.stdoutFd = audio.writeFd;
  ff.spec.stderrFd = ffErr.writeFd;
  // ffmpeg alone reads the media file; fpcalc reads the pipe.
  ff.spec.inheritFds = ctx.InputFds();
  if (ctx.Ctx().Done()) return base::Fail(ctx.Ctx().Err());
  auto ffChild = runner.Spawner().Spawn(ff.spec);
  // The child has its own copy of the write end. If this process kept one open, fpcalc would never
  // see the end of its input after ffmpeg exits.
  audio.CloseWrite();
  ffErr.CloseWrite();
  if (!ffChild) return base::Fail(ffChild.error());
  base::Logger log = runner.LoggerFrom(ctx);
  toolrun::JobExit ffExit = toolrun::TrackJob(ctx, log, ffChild->Pid(), ff.spec.argv);

  toolrun::TailBuf ffErrText;
  toolrun::Supervised ffDone;
  // Fills ffDone and ffErrText, which may be read only once this has returned or the thread
  // running it has been joined.
  auto superviseFfmpeg = [&] {
    toolrun::PipeSink sink{ffErr.readFd, [&](std::string_view b) { ffErrText.Write(b); }};
    ffDone = toolrun::Supervise(ctx.Ctx(), *ffChild, std::span<toolrun::PipeSink>(&sink, 1));
  };

  toolrun::SpawnSpec fp;
  // The length is in whole seconds and always exceeds the window, so fpcalc never cuts it short:
  // 90500 ms gives 91, and so does 90000 ms.
  fp.argv = {std::string(fpcalc),
             "-format",
             "s16le",
             "-rate",
             "11025",
             "-channels",
             "1",
             "-length",
             std::to_string(windowMs / 1000 + 1),
             "-raw",
             "-plain",
             "pipe:0"};
  fp.stdinFd = audio.readFd;
  fp.stdoutFd = fpOut.writeFd;
  fp.stderrFd = fpErr.writeFd;
  auto fpChild = runner.Spawner().Spawn(fp);
  fpOut.CloseWrite();
  fpErr.CloseWrite();
  // ffmpeg is already running and nobody will read its samples, so it is killed, waited for and
  // its tracked job closed before the error goes back.
  if (!fpChild) {
    ffChild->Kill();
    superviseFfmpeg();
    ffExit(toolrun::WaitError(ctx.Ctx(), ffDone), ffErrText.Str());
    return base::Fail(fpChild.error());
  }
  toolrun::JobExit fpExit = toolrun::TrackJob(ctx, log, fpChild->Pid(), fp.argv);

  // Both tools must be watched at once. If nobody emptied ffmpeg's error pipe, a full one would
  // block ffmpeg, fpcalc would wait for samples, and this thread would wait for fpcalc.
  std::jthread ffWatch(superviseFfmpeg);
  std::string out;
  toolrun::TailBuf fpErrText;
  toolrun::PipeSink sinks[] = {{fpOut.readFd, [&](std::string_view b) { out.append(b); }},
                               {fpErr.readFd, [&](std::string_view b) { fpErrText.Write(b); }}};
  toolrun::Supervised fpDone = toolrun::Supervise(ctx.Ctx(), *fpChild, sinks);
  std::optional<base::Error> fpErrV = toolrun::WaitError(ctx.Ctx(), fpDone);
  // A short window always ends fpcalc's input early: with points printed that is its success.
  bool shortInput = fpErrV && !fpDone.killed && fpDone.status.signal == 0 && fpDone.status.code == fpcalcInputShort &&
                    !base::TrimSpace(out).empty();
  if (shortInput) fpErrV.reset();
  fpExit(fpErrV, fpErrText.Str());

  // fpcalc may stop before it has read everything. The read end is still open here, so ffmpeg
  // would block on a full pipe and the join below would wait for it. Draining starts only after
  // fpcalc has ended, so it takes no samples from it.
  drain(audio.readFd);
  ffWatch.join();
  ffExit(toolrun::WaitError(ctx.Ctx(), ffDone), ffErrText.Str());
  toolrun::LogStderr(ctx, log, "ffmpeg", ffErrText.Str());
  toolrun::LogStderr(ctx, log, "fpcalc", fpErrText.Str());

  if (fpErrV) {
    if (ctx.Ctx().Done()) return base::Fail(ctx.Ctx().Err());
    return base::Fail(fmt::format("fpcalc {}: {} ({})", input, fpErrV->Message(),
                                  toolrun::Tail(ffErrText.Str() + fpErrText.Str(), fpcalcTailBytes)));
  }
  return parseFpcalcPoints(out, input);
}

}  // namespace

std::string_view BackendName(FPBackend b) {
  switch (b) {
    case FPBackend::FfmpegChromaprint: return "ffmpeg-chromaprint";
    case FPBackend::Fpcalc: return "fpcalc";
    default: return "none";
  }
}

bool listsChromaprintMuxer(std::string_view muxers) {
  // The pattern is tried at the start of each line and wants the E flag alone before the name, so
  // an entry with only a D flag does not match. It is compiled once and shared by later calls.
  static const RE2 line(R"((?m)^\s*E\s+chromaprint\b)");
  return RE2::PartialMatch(re2::StringPiece(muxers.data(), muxers.size()), line);
}

DetectedBackend DetectFingerprintBackend(const toolrun::Runner& runner, const toolrun::ToolContext& ctx,
                                         std::string_view ffmpeg) {
  toolrun::ToolOutput out = runner.Run(ctx.WithTimeout(detectLimit), false, ffmpeg, {"-hide_banner", "-muxers"});
  // A failed or timed-out ffmpeg is treated like one without the muxer, and the search for fpcalc
  // still follows.
  if (!out.err && listsChromaprintMuxer(out.output)) return {FPBackend::FfmpegChromaprint, ""};
  if (auto path = toolrun::LookPath("fpcalc")) return {FPBackend::Fpcalc, *path};
  return {};
}

base::Result<std::vector<uint32_t>> decodeRawPoints(std::string_view bytes, std::string_view input) {
  if (bytes.empty() || bytes.size() % 4 != 0)
    return base::Fail(fmt::format("chromaprint {}: malformed output ({} bytes)", input, bytes.size()));
  std::vector<uint32_t> points;
  points.reserve(bytes.size() / 4);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    // Without the cast to unsigned char, a byte of 0xFF could widen to 0xFFFFFFFF and overwrite
    // the other bytes of the point. Shifting makes the result independent of the host's byte
    // order: 01 02 00 00 gives 513.
    auto b = [&](std::size_t k) { return uint32_t(static_cast<unsigned char>(bytes[i + k])); };
    points.push_back(b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24);
  }
  return points;
}

base::Result<std::vector<uint32_t>> parseFpcalcPoints(std::string_view output, std::string_view input) {
  std::string_view text = base::TrimSpace(output);
  // Text without "=" is taken whole. "FINGERPRINT=1,-2,,3" gives 1, 4294967294 and 3: empty pieces
  // are skipped, while one malformed piece fails the whole output.
  if (auto eq = text.rfind('='); eq != std::string_view::npos) text.remove_prefix(eq + 1);
  std::vector<uint32_t> points;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view piece = base::TrimSpace(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (piece.empty()) continue;
    auto p = parsePoint(piece);
    if (!p) return base::Fail(fmt::format("fpcalc {}: malformed point {}", input, base::Quote(piece)));
    points.push_back(*p);
  }
  if (points.empty()) return base::Fail(fmt::format("fpcalc {}: empty fingerprint", input));
  return points;
}

base::Result<std::vector<uint32_t>> Fingerprint(const toolrun::Runner& runner, const toolrun::ToolContext& ctx,
                                                std::string_view ffmpeg, FPBackend backend, std::string_view fpcalc,
                                                std::string_view input, int audioPos, int64_t startMs, int64_t windowMs,
                                                bool lowPriority) {
  if (audioPos < 0) return base::Fail("file has no audio track");
  if (windowMs <= 0) return base::Fail("empty fingerprint window");
  // One limit covers the whole run; in the fpcalc case both tools share it.
  toolrun::ToolContext runCtx = ctx.WithTimeout(fingerprintLimit);
  std::vector<std::string> args = windowArgs(input, audioPos, startMs, windowMs);
  switch (backend) {
    case FPBackend::FfmpegChromaprint: {
      args.insert(args.end(), {"-ac", "2", "-f", "chromaprint", "-fp_format", "raw", "-"});
      toolrun::ToolOutput out = runner.Run(runCtx, lowPriority, ffmpeg, args);
      if (out.err) {
        // Asks runCtx rather than ctx, because only runCtx also ends when the time limit set here
        // runs out.
        if (runCtx.Ctx().Done()) return base::Fail(runCtx.Ctx().Err());
        return base::Fail(out.err->Wrap(fmt::format("chromaprint {}", input)));
      }
      return decodeRawPoints(out.output, input);
    }
    case FPBackend::Fpcalc:
      return fingerprintViaFpcalc(runner, runCtx, ffmpeg, fpcalc, std::move(args), input, windowMs, lowPriority);
    // Reached for None and for any value outside the enum.
    default: return base::Fail("audio fingerprinting unavailable (ffmpeg built without chromaprint, no fpcalc)");
  }
}

}  // namespace orvo::analyze
