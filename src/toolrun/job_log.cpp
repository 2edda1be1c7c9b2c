/*
 * Writes the log lines of a child process's life and cuts tool output down to a quotable size.
 * TrackJob logs the start and returns a JobExit that, called with the wait result, logs how the
 * run ended and how long it took. Texts that may hold descriptor paths pass through
 * ToolContext::Named first, so the log shows file paths instead.
 */
#include "toolrun/job_log.h"

#include <fmt/format.h>

#include "base/paths.h"
#include "logmask/mask.h"

namespace orvo::toolrun {

namespace {

constexpr std::size_t tailKeep = 4096;
// Trimming to half the limit spares an erase on each write: at 8000 bytes a chunk of 500 makes
// 8500, and the first 4404 go.
constexpr std::size_t tailMax = 8192;
constexpr std::string_view ellipsis = "…";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The last n bytes of s, moved forward past a cut UTF-8 sequence.
std::string_view lastBytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  // The cut can fall inside a character: the last byte of "é" (C3 A9) is A9, a continuation byte,
  // and is dropped.
  std::string_view end = s.substr(s.size() - n);
  while (!end.empty() && (static_cast<unsigned char>(end.front()) & 0xC0) == 0x80) end.remove_prefix(1);
  return end;
}

}  // namespace

ToolContext ContextWithLogger(const base::Context& ctx, base::Logger log) { return ToolContext(ctx, std::move(log)); }

std::vector<int> ToolContext::InputFds() const {
  std::vector<int> fds;
  fds.reserve(inputs_.size());
  for (const base::ToolInput& in : inputs_) fds.push_back(in.Fd);
  return fds;
}

void TailBuf::Write(std::string_view chunk) {
  b_.append(chunk);
  if (b_.size() > tailMax) b_.erase(0, b_.size() - tailKeep);
}

JobName jobName(const std::vector<std::string>& argv) {
  if (argv.empty()) return {};
  // Expects the form "nice -n 19 tool", so argv[3] is the tool; a shorter command is shown as nice
  // itself.
  if (base::PathBase(argv[0]) == "nice" && argv.size() >= 4)
    return {std::string(base::PathBase(argv[3])), " (nice -n 19)"};
  return {std::string(base::PathBase(argv[0])), ""};
}

std::string foldTail(std::string_view text) {
  std::string_view t = trimSpace(text);
  std::string cut;
  if (t.size() > 300) {
    cut = std::string(ellipsis);
    cut += lastBytes(t, 300);
  } else {
    cut = std::string(t);
  }
  std::string out;
  out.reserve(cut.size());
  bool inSpace = false;
  for (char c : cut) {
    if (isSpace(c)) {
      if (!inSpace) out += ' ';
      inSpace = true;
    } else {
      out += c;
      inSpace = false;
    }
  }
  return out;
}

std::string Tail(std::string_view output, std::size_t n) {
  // Unlike foldTail, this measures the length before trimming and keeps inner line breaks.
  if (output.size() > n) return std::string(ellipsis) + std::string(trimSpace(lastBytes(output, n)));
  return std::string(trimSpace(output));
}

void LogStderr(const ToolContext& ctx, const base::Logger& log, std::string_view name, std::string_view text) {
  if (text.empty() || !log.Enabled(base::level::Verbose)) return;
  // output and line are views into named, which must therefore live until the loop ends.
  const std::string named = ctx.Named(text);
  std::string_view output = named;
  while (!output.empty() && output.back() == '\n') output.remove_suffix(1);
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) log.Verbose(fmt::format("{}: {}", name, line));
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
}

void JobExit::operator()(const std::optional<base::Error>& waitErr, std::string_view errText) const {
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  if (!waitErr) {
    log_.Debug(fmt::format("Jobs: {} (pid {}) exited 0 in {:.2f}s", name_, pid_, secs));
    return;
  }
  // Tested after success: a run that finished with 0 is logged as such even if its context was
  // cancelled meanwhile, and a cancelled run raises no warning.
  if (ctx_.Ctx().Done()) {
    log_.Debug(fmt::format("Jobs: {} (pid {}) killed after {:.2f}s (cancelled)", name_, pid_, secs));
    return;
  }
  std::string line = fmt::format("Jobs: {} (pid {}) failed in {:.2f}s: {}", name_, pid_, secs, waitErr->Message());
  // Named gets the whole text, since folding first could cut a descriptor path in two and leave it
  // unrecognised.
  if (std::string folded = foldTail(ctx_.Named(errText)); !folded.empty()) line += " — " + folded;
  log_.Warn(line);
}

JobExit TrackJob(const ToolContext& ctx, const base::Logger& log, pid_t pid, const std::vector<std::string>& argv) {
  // The name is worked out at any log level, as the JobExit needs it for its own lines.
  JobName n = jobName(argv);
  if (log.Enabled(base::level::Debug)) {
    std::string program = argv.empty() ? "" : argv[0];
    std::vector<std::string> rest;
    // Named before masking, so that the masked line is the one a run given the paths logged.
    for (std::size_t i = 1; i < argv.size(); ++i) rest.push_back(ctx.Named(argv[i]));
    log.Debug(fmt::format("Jobs: running {} with pid {}{}: {}", n.name, pid < 0 ? 0 : pid, n.suffix,
                          logmask::Command(program, rest)));
  }
  return JobExit(log, ctx, std::move(n.name), pid);
}

}  // namespace orvo::toolrun
