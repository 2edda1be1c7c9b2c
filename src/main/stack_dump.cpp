/*
 * Turns each pending SIGUSR1 request into a text report on the background tasks and the run
 * command's thread. The loop lists the tasks, captures the trace, formats both into one string,
 * stores that in the logs folder, then logs and prints it to stderr. An empty file name means that
 * nothing was stored; stderr gets the dump either way.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "main/chores.h"

namespace orvo::cmd {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view DumpPrefix = "stackdump-";
constexpr std::string_view DumpSuffix = ".txt";
constexpr std::size_t DumpsKept = 3;

}  // namespace

std::string stackDumpText(const std::vector<base::TaskInfo>& tasks, std::string_view mainTrace) {
  std::string out =
      fmt::format("orvo-server stack dump, pid {}, at {}\n\n", ::getpid(), base::FormatRFC3339Millis(base::NowMs()));
  out += fmt::format("{} background tasks:\n", tasks.size());
  for (const base::TaskInfo& t : tasks)
    out += fmt::format("  task {}: {} for {}\n", base::Quote(t.name), t.state,
                       base::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(t.inState)));
  out += "\nbacktrace of the run command's thread:\n";
  out += mainTrace;
  // The trace comes last, so a cut takes from it before it reaches the task lines.
  if (out.size() > StackDumpLimit) out.resize(StackDumpLimit);
  return out;
}

std::string writeStackDump(const std::string& logsDir, std::string_view dump) {
  if (logsDir.empty()) return "";
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  // UTC fields of fixed width make name order time order: 20250131-235959 sorts before
  // 20250201-000000.
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  std::string path = base::JoinPath(logsDir, std::string(DumpPrefix) + stamp + std::string(DumpSuffix));
  if (!base::WriteFileAtomic(path, dump, 0600)) return "";

  std::error_code ec;
  std::vector<std::string> dumps;
  for (fs::directory_iterator it(logsDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(DumpPrefix) && name.ends_with(DumpSuffix) &&
        name.size() >= DumpPrefix.size() + DumpSuffix.size())
      dumps.push_back(std::move(name));
  }
  // The new dump is already on disk, so a failed listing only skips the pruning.
  if (ec || dumps.size() <= DumpsKept) return path;
  // Names sort in the order of their times.
  std::sort(dumps.begin(), dumps.end());
  // Adding to i avoids an unsigned subtraction. With five dumps and three kept, indexes 0 and 1
  // go.
  for (std::size_t i = 0; i + DumpsKept < dumps.size(); ++i) fs::remove(base::JoinPath(logsDir, dumps[i]), ec);
  return path;
}

void dumpStacksOnSignal(const base::Context& ctx, const base::Logger& log, const std::string& logsDir,
                        base::Wake& requests, const base::Tasks& tasks, base::TaskState& self,
                        ThreadTrace& mainThread) {
  for (;;) {
    self.Set("waiting for SIGUSR1");
    // An hour without a request only starts the wait again.
    while (!requests.Wait(ctx, std::chrono::hours(1)))
      if (ctx.Done()) return;
    if (ctx.Done()) return;
    self.Set("dumping");
    std::vector<base::TaskInfo> list = tasks.List();
    std::string dump = stackDumpText(list, mainThread.Capture());
    std::string file = writeStackDump(logsDir, dump);
    // The log line leaves out ended tasks, while the dump's own heading counts the whole list.
    auto running = std::count_if(list.begin(), list.end(), [](const base::TaskInfo& t) { return t.state != "ended"; });
    log.Warn("stack dump requested by SIGUSR1",
             {{"tasks", int64_t(running)}, {"bytes", uint64_t(dump.size())}, {"file", file}});
    std::fwrite(dump.data(), 1, dump.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace orvo::cmd
