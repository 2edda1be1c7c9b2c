// The tool runner: every outside media tool (ffprobe, ffmpeg, fpcalc, with nice as a wrapper)
// runs through it from an argument list, never a shell, with the common job log.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "toolrun/job_log.h"
#include "toolrun/process.h"

namespace orvo::toolrun {

// A finished run: the captured output (also on failure, for quoting), the tail of the error
// output when it was kept apart, and the error when the tool could not start, exited non-zero or
// died by a signal.
struct ToolOutput {
  std::string output;
  std::optional<base::Error> err;
  std::string errors = {};
};

// Called with each line of a tool's error output; true when it consumed the line.
using LineFunc = std::function<bool(std::string_view)>;

// A process ready to start: its spawn spec and whether it was wrapped in nice.
struct ToolCommand {
  SpawnSpec spec;
  bool wrapped = false;
};

// Optional whole environment of a run; absent means the server's own.
using ToolEnv = std::optional<std::vector<std::string>>;

// The server's environment with one more "NAME=value" entry.
std::vector<std::string> ServerEnvWith(std::string_view entry);

class Runner {
 public:
  // fallback: the logger of runs whose context carries none (the analysis component's);
  // absent: the process's default logger.
  Runner(const Spawner& spawner, std::optional<base::Logger> fallback);

  const toolrun::Spawner& Spawner() const { return spawner_; }

  // The context's logger, else the fallback, else the process's default logger.
  base::Logger LoggerFrom(const ToolContext& ctx) const;

  // The process for a tool: wrapped as "nice -n 19 tool args…" when low priority is asked and
  // nice is on the search path (looked up at every call); otherwise the tool itself, which
  // then gets nice value 19 before it starts when low priority is asked.
  ToolCommand Command(bool lowPriority, std::string_view tool, const std::vector<std::string>& args) const;

  // Runs a tool to its end. Standard output is captured whole; error output is kept as a tail,
  // or interleaved into the output when merge is set.
  ToolOutput RunEnv(const ToolContext& ctx, bool lowPriority, bool merge, const ToolEnv& env, std::string_view tool,
                    const std::vector<std::string>& args) const;
  // runEnv with the server's environment and separate error output.
  ToolOutput Run(const ToolContext& ctx, bool lowPriority, std::string_view tool,
                 const std::vector<std::string>& args) const;

  // Runs a tool to its end reading its error output line by line (standard output is
  // discarded). Lines the callback does not consume go into the returned tail.
  ToolOutput RunEnvLines(const ToolContext& ctx, bool lowPriority, const ToolEnv& env, const LineFunc& onLine,
                         std::string_view tool, const std::vector<std::string>& args) const;

 private:
  // Spawns the process unless the context has ended, then closes the parent's copies of the
  // pipes' write ends.
  base::Result<Child> start(const ToolContext& ctx, const SpawnSpec& spec,
                            std::initializer_list<Pipe*> childEnds) const;
  const toolrun::Spawner& spawner_;
  std::optional<base::Logger> fallback_;
};

// The wait error of a supervised run: empty on exit 0; a killed run's error carries the
// context's sentinel (cancelled or deadline) while keeping the system's text.
std::optional<base::Error> WaitError(const base::Context& ctx, const Supervised& s);

}  // namespace orvo::toolrun
