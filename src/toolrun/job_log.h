// The common job log of every child process ("Jobs: " start and exit lines) and the helpers
// that keep and quote the end of a tool's error output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace orvo::toolrun {

// The context of a tool run: its cancellation and deadline, and the logger its job lines go
// to (absent: the runner's fallback). Made implicitly from a plain context.
class ToolContext {
 public:
  ToolContext(const base::Context& ctx) : ctx_(ctx) {}  // NOLINT: implicit by design
  ToolContext(const base::Context& ctx, std::optional<base::Logger> log) : ctx_(ctx), log_(std::move(log)) {}

  const base::Context& Ctx() const { return ctx_; }
  const std::optional<base::Logger>& Logger() const { return log_; }
  // The descriptors every run of this context hands its tool (SpawnSpec::inheritFds).
  const std::vector<int>& Inputs() const { return inputs_; }
  // The logger and the inputs over another context.
  ToolContext On(const base::Context& ctx) const {
    ToolContext c(ctx, log_);
    c.inputs_ = inputs_;
    return c;
  }
  // A child context with a time limit that keeps the logger and the inputs.
  ToolContext WithTimeout(base::Context::Clock::duration d) const { return On(ctx_.WithTimeout(d)); }
  // The same context whose runs also inherit fd: the file a checked descriptor holds, which the
  // tool is told to open as "/proc/self/fd/N" rather than by a name a link could re-point.
  ToolContext WithInput(int fd) const {
    ToolContext c = *this;
    c.inputs_.push_back(fd);
    return c;
  }

 private:
  base::Context ctx_;
  std::optional<base::Logger> log_;
  std::vector<int> inputs_;
};

// A context whose tool runs log to the given component logger.
ToolContext ContextWithLogger(const base::Context& ctx, base::Logger log);

// The destination of a tool's error output: keeps at most 8192 bytes, trimmed to the last
// 4096 whenever it grows past that.
class TailBuf {
 public:
  void Write(std::string_view chunk);
  const std::string& Str() const { return b_; }

 private:
  std::string b_;
};

// A process's display name: the program's base name, or for a run wrapped in nice the wrapped
// tool's base name with the suffix " (nice -n 19)".
struct JobName {
  std::string name;
  std::string suffix;
};
JobName jobName(const std::vector<std::string>& argv);

// The failure line's quote of an error output: trimmed, its last 300 bytes after "…" when
// longer, white-space runs as single blanks.
std::string foldTail(std::string_view text);

// The end of a tool's output for an error message: "…" and the last n bytes when longer,
// surrounding white space trimmed.
std::string Tail(std::string_view output, std::size_t n);

// Logs each non-empty line of a finished tool's error output at VERBOSE as "name: line".
void LogStderr(const base::Logger& log, std::string_view name, std::string_view output);

// The exit half of a job's log, returned by TrackJob; call it once after waiting.
class JobExit {
 public:
  JobExit(base::Logger log, base::Context ctx, std::string name, pid_t pid)
      : log_(std::move(log)),
        ctx_(std::move(ctx)),
        name_(std::move(name)),
        pid_(pid),
        start_(std::chrono::steady_clock::now()) {}
  // Logs "exited 0", "killed after … (cancelled)" or the failure line with the folded tail.
  void operator()(const std::optional<base::Error>& waitErr, std::string_view errText) const;

 private:
  base::Logger log_;
  base::Context ctx_;
  std::string name_;
  pid_t pid_;
  std::chrono::steady_clock::time_point start_;
};

// Logs the start line of a process just started (argv with the program first) and returns
// its exit half.
JobExit TrackJob(const ToolContext& ctx, const base::Logger& log, pid_t pid, const std::vector<std::string>& argv);

}  // namespace orvo::toolrun
