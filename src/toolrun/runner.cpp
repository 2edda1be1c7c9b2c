/*
 * Runs an outside tool to its end and turns its exit status, its output and the end of its context
 * into one ToolOutput. Each run builds the argument list, opens its pipes, spawns through start,
 * calls TrackJob with the child's pid, and then blocks in Supervise, whose sinks feed a capture
 * buffer, a tail or a line splitter. Only then is the status turned into an error and handed to
 * the job's exit callback. A run that fails to start returns before TrackJob. Pipes and buffers
 * are locals of the call, not members of the Runner.
 */
#include "toolrun/runner.h"

#include <fmt/format.h>

extern char** environ;

namespace orvo::toolrun {

namespace {

constexpr std::size_t lineMax = 1 << 20;
// The tail is cut in bulk, not at each line: 8192 bytes stay untouched, while 8193 lose their
// first 4097 and leave 4096. The cut may fall inside a line.
constexpr std::size_t lineTailTrim = 8193;
constexpr std::size_t lineTailKeep = 4096;

// Splits a byte stream into lines (a newline ends one, a carriage return before it is
// dropped). A line longer than lineMax ends the reading; what follows is discarded.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string_view)> onLine) : onLine_(std::move(onLine)) {
    partial_.reserve(64 * 1024);
  }
  void write(std::string_view chunk) {
    while (!stopped_ && !chunk.empty()) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        partial_.append(chunk);
        // An unfinished line is measured too, so input without a newline cannot grow the buffer
        // for ever; exactly 1048576 bytes still pass.
        if (partial_.size() > lineMax) stop();
        return;
      }
      partial_.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (partial_.size() > lineMax) {
        stop();
        return;
      }
      emit();
    }
  }
  // The last line when the output did not end with a newline.
  void finish() {
    // Output ending in a newline leaves nothing here, so no extra empty line is reported, whereas
    // an empty line inside the stream is.
    if (!stopped_ && !partial_.empty()) emit();
  }

 private:
  void emit() {
    // The view points into partial_, which is cleared right after the callback, so the callback
    // must copy what it wants to keep.
    std::string_view line = partial_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    onLine_(line);
    partial_.clear();
  }
  // Later chunks are still accepted and dropped, so the pipe goes on being drained and the tool
  // does not block on a full one.
  void stop() {
    stopped_ = true;
    partial_.clear();
    partial_.shrink_to_fit();
  }
  std::function<void(std::string_view)> onLine_;
  std::string partial_;
  bool stopped_ = false;
};

}  // namespace

std::vector<std::string> ServerEnvWith(std::string_view entry) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.emplace_back(entry);
  return env;
}

std::optional<base::Error> WaitError(const base::Context& ctx, const Supervised& s) {
  // A clean exit wins over a kill: a child that ended with 0 gives no error even when the context
  // has ended.
  if (s.status.Ok()) return std::nullopt;
  if (s.killed) {
    base::Error why = ctx.Err();
    return base::Error(s.status.Text(), why.Kind());
  }
  // Exit status 3 gives code 3; death by a signal gives 0, since there is no exit status to
  // report.
  return base::Error(s.status.Text(), nullptr, s.status.signal ? 0 : s.status.code);
}

Runner::Runner(const toolrun::Spawner& spawner, std::optional<base::Logger> fallback)
    : spawner_(spawner), fallback_(std::move(fallback)) {}

base::Logger Runner::LoggerFrom(const ToolContext& ctx) const {
  if (ctx.Logger()) return *ctx.Logger();
  if (fallback_) return *fallback_;
  return base::DefaultLogger();
}

ToolCommand Runner::Command(bool lowPriority, std::string_view tool, const std::vector<std::string>& args) const {
  ToolCommand c;
  if (lowPriority) {
    if (auto nice = LookPath("nice")) {
      c.spec.argv = {*nice, "-n", "19", std::string(tool)};
      c.spec.argv.insert(c.spec.argv.end(), args.begin(), args.end());
      c.wrapped = true;
      return c;
    }
  }
  c.spec.argv.reserve(args.size() + 1);
  c.spec.argv.emplace_back(tool);
  c.spec.argv.insert(c.spec.argv.end(), args.begin(), args.end());
  // Set in the child before the tool starts, so not one instruction runs at full priority.
  if (lowPriority) c.spec.niceValue = 19;
  return c;
}

// The write ends are closed whether or not the spawn worked, so callers need not do it on their
// error path.
base::Result<Child> Runner::start(const ToolContext& ctx, const SpawnSpec& spec,
                                  std::initializer_list<Pipe*> childEnds) const {
  // A run whose context has already ended never starts.
  SpawnSpec withInputs = spec;
  for (int fd : ctx.InputFds()) withInputs.inheritFds.push_back(fd);
  base::Result<Child> child = ctx.Ctx().Done() ? base::Fail(ctx.Ctx().Err()) : spawner_.Spawn(withInputs);
  // Only the child may hold the write ends now, so that reading sees their end.
  for (Pipe* p : childEnds) p->CloseWrite();
  return child;
}

ToolOutput Runner::Run(const ToolContext& ctx, bool lowPriority, std::string_view tool,
                       const std::vector<std::string>& args) const {
  return RunEnv(ctx, lowPriority, false, std::nullopt, tool, args);
}

ToolOutput Runner::RunEnv(const ToolContext& ctx, bool lowPriority, bool merge, const ToolEnv& env,
                          std::string_view tool, const std::vector<std::string>& args) const {
  ToolCommand cmd = Command(lowPriority, tool, args);
  if (env) cmd.spec.env = *env;
  // Declared before the child, so that on leaving the child is destroyed first and the pipes
  // outlast it.
  Pipe out, errPipe;
  if (auto r = out.Open(); !r) return {"", r.error()};
  if (!merge)
    if (auto r = errPipe.Open(); !r) return {"", r.error()};
  cmd.spec.stdoutFd = out.writeFd;
  cmd.spec.stderrFd = merge ? out.writeFd : errPipe.writeFd;
  auto child = start(ctx, cmd.spec, {&out, &errPipe});
  if (!child) return {"", child.error()};

  base::Logger log = LoggerFrom(ctx);
  JobExit exit = TrackJob(ctx, log, child->Pid(), cmd.spec.argv);

  std::string captured;
  TailBuf errTail;
  std::vector<PipeSink> sinks;
  sinks.push_back({out.readFd, [&](std::string_view b) { captured.append(b); }});
  if (!merge) sinks.push_back({errPipe.readFd, [&](std::string_view b) { errTail.Write(b); }});
  Supervised s = Supervise(ctx.Ctx(), *child, sinks);

  std::optional<base::Error> waitErr = WaitError(ctx.Ctx(), s);
  // The logging and the exit call that use this text must stay ahead of the return, which moves
  // captured away.
  const std::string& errText = merge ? captured : errTail.Str();
  LogStderr(ctx, log, jobName(cmd.spec.argv).name, errText);
  exit(waitErr, errText);
  return {std::move(captured), std::move(waitErr), merge ? std::string() : errTail.Str()};
}

ToolOutput Runner::RunEnvLines(const ToolContext& ctx, bool lowPriority, const ToolEnv& env, const LineFunc& onLine,
                               std::string_view tool, const std::vector<std::string>& args) const {
  ToolCommand cmd = Command(lowPriority, tool, args);
  if (env) cmd.spec.env = *env;
  Pipe errPipe;
  if (auto r = errPipe.Open(); !r) return {"", r.error()};
  // stdoutFd stays -1, which sends standard output to /dev/null, so there is no second pipe to
  // drain.
  cmd.spec.stderrFd = errPipe.writeFd;
  auto child = start(ctx, cmd.spec, {&errPipe});
  if (!child) return {"", child.error()};

  base::Logger log = LoggerFrom(ctx);
  JobExit exit = TrackJob(ctx, log, child->Pid(), cmd.spec.argv);
  bool verbose = log.Enabled(base::level::Verbose);
  std::string name = jobName(cmd.spec.argv).name;

  std::string tailText;
  LineSplitter lines([&](std::string_view line) {
    if (verbose) log.Verbose(fmt::format("{}: {}", name, ctx.Named(line)));
    if (onLine && onLine(line)) return;
    tailText.append(line);
    tailText += '\n';
    if (tailText.size() >= lineTailTrim) tailText.erase(0, tailText.size() - lineTailKeep);
  });
  PipeSink sink{errPipe.readFd, [&](std::string_view b) { lines.write(b); }};
  Supervised s = Supervise(ctx.Ctx(), *child, std::span<PipeSink>(&sink, 1));
  // Must follow Supervise, when no more chunks come, and precede exit, so that a last line without
  // a newline still reaches the callback or the tail.
  lines.finish();

  std::optional<base::Error> waitErr = WaitError(ctx.Ctx(), s);
  exit(waitErr, tailText);
  return {std::move(tailText), std::move(waitErr)};
}

}  // namespace orvo::toolrun
