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
#include "base/tool_input.h"

namespace orvo::toolrun {

// The context of a tool run: its cancellation and deadline, and the logger its job lines go
// to (absent: the runner's fallback). Made implicitly from a plain context.
class ToolContext {
 public:
  ToolContext(const base::Context& ctx) : ctx_(ctx) {}  // NOLINT: implicit by design
  ToolContext(const base::Context& ctx, std::optional<base::Logger> log) : ctx_(ctx), log_(std::move(log)) {}

  const base::Context& Ctx() const { return ctx_; }
  const std::optional<base::Logger>& Logger() const { return log_; }
  // The descriptors every run of this context hands its tool, with the paths that name them.
  const std::vector<base::ToolInput>& Inputs() const { return inputs_; }
  // The descriptors alone (SpawnSpec::inheritFds).
  std::vector<int> InputFds() const;
  // A command line or a tool's words naming the inputs by their paths, as the job log shows them.
  std::string Named(std::string_view text) const { return base::NameToolInputs(text, inputs_); }
  // The logger and the inputs over another context.
  ToolContext On(const base::Context& ctx) const {
    ToolContext c(ctx, log_);
    c.inputs_ = inputs_;
    return c;
  }
  // A child context with a time limit that keeps the logger and the inputs.
  ToolContext WithTimeout(base::Context::Clock::duration d) const { return On(ctx_.WithTimeout(d)); }
  // The same context whose runs also inherit input's descriptor: the file a checked descriptor
  // holds, which the tool is told to open as "/proc/self/fd/N" rather than by a name a link could
  // re-point, and which the job log names by its path.
  ToolContext WithInput(base::ToolInput input) const {
    ToolContext c = *this;
    c.inputs_.push_back(std::move(input));
    return c;
  }

 private:
  base::Context ctx_;
  std::optional<base::Logger> log_;
  std::vector<base::ToolInput> inputs_;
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

// Logs each non-empty line of a finished tool's error output at VERBOSE as "name: line", the
// context's inputs named by their paths.
void LogStderr(const ToolContext& ctx, const base::Logger& log, std::string_view name, std::string_view output);

// The exit half of a job's log, returned by TrackJob; call it once after waiting.
class JobExit {
 public:
  JobExit(base::Logger log, ToolContext ctx, std::string name, pid_t pid)
      : log_(std::move(log)),
        ctx_(std::move(ctx)),
        name_(std::move(name)),
        pid_(pid),
        start_(std::chrono::steady_clock::now()) {}
  // Logs "exited 0", "killed after … (cancelled)" or the failure line with the folded tail.
  void operator()(const std::optional<base::Error>& waitErr, std::string_view errText) const;

 private:
  base::Logger log_;
  ToolContext ctx_;
  std::string name_;
  pid_t pid_;
  std::chrono::steady_clock::time_point start_;
};

// Logs the start line of a process just started (argv with the program first; the context's
// inputs named by their paths, as if the tool had been given them) and returns its exit half.
JobExit TrackJob(const ToolContext& ctx, const base::Logger& log, pid_t pid, const std::vector<std::string>& argv);

}  // namespace orvo::toolrun
