/*
 * Runs real programs such as sh, sleep, grep and ffprobe and checks what comes back, what is
 * logged and what is left running. Runner tests go through a fixture whose logger captures
 * records, which are then found by their prefix: a start line, a closing line, and the tool's own
 * output under its name. Supervise and Spawner tests work one level lower, with a child they start
 * themselves, and look at processes through /proc. The remaining tests feed fixed text to the
 * helpers that trim output and name jobs.
 */
#include "toolrun/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "base/library_file.h"
#include "capture_log.h"
#include "eventually.h"
#include "logmask/mask.h"
#include "media_fixtures.h"

using namespace orvo;
using namespace orvo::toolrun;
using namespace std::chrono_literals;
using orvo::testing::CaptureLogger;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// True while pid names a live process (a zombie awaiting its reaper counts as gone).
bool alive(pid_t pid) {
  // The stat line reads "pid (name) state ...", and the name may itself hold spaces and brackets.
  // Searching from the right finds the bracket that ends it: in "42 (a) b) S 1" the last one
  // follows b, and the state S stands two places on.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The program a process runs now (its first argument), or "" when it is gone.
std::string commandOf(pid_t pid) {
  // Arguments in cmdline are separated by NUL bytes, so reading up to the first one gives argv[0].
  // If the file cannot be opened, first stays empty.
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::string first;
  std::getline(cmdline, first, '\0');
  return first;
}

// Waits (generously, for loaded machines) until pid is gone.
bool goneWithin(pid_t pid, std::chrono::seconds limit) {
  // Polls /proc instead of waiting on the pid, since the process may be a grandchild that this
  // process cannot wait for.
  return orvo::testing::Eventually([&] { return !alive(pid); }, limit);
}

// cap must be declared before runner, which takes its logger from it. Tests read the same capture
// through log().
struct RunnerTest : ::testing::Test {
  Spawner spawner;
  std::pair<std::shared_ptr<orvo::testing::CaptureLog>, base::Logger> cap = CaptureLogger();
  Runner runner{spawner, cap.second};
  auto& log() { return *cap.first; }
};

// Standard output ends up in the result, while standard error goes to the log and is quoted in the
// failure line. A non-zero exit is reported as an error, yet the output is still returned.
TEST_F(RunnerTest, CapturesOutputAndReportsExitStatus) {
  auto r = runner.Run(base::Context(), false, "sh", {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.output, "out\n");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Message(), "exit status 3");

  auto start = log().starting("Jobs: running sh with pid ");
  ASSERT_EQ(start.size(), 1u);
  // The logged command is quoted as for a shell: the script with its spaces stands in single
  // quotes, sh and -c stay bare.
  EXPECT_THAT(start[0].message, HasSubstr(": sh -c 'echo out; echo err >&2; exit 3'"));
  auto fail = log().starting("Jobs: sh (pid ");
  ASSERT_EQ(fail.size(), 1u);
  EXPECT_EQ(fail[0].level, base::level::Warn);
  EXPECT_THAT(fail[0].message, HasSubstr("s: exit status 3 — err"));
  auto verbose = log().starting("sh: ");
  ASSERT_EQ(verbose.size(), 1u);
  EXPECT_EQ(verbose[0].message, "sh: err");
}

// Success is logged at Debug, where the failure in the test above is a Warn.
TEST_F(RunnerTest, CleanExitLogsExitedZero) {
  auto r = runner.Run(base::Context(), false, "true", {});
  EXPECT_FALSE(r.err);
  auto exit = log().starting("Jobs: true (pid ");
  ASSERT_EQ(exit.size(), 1u);
  EXPECT_EQ(exit[0].level, base::level::Debug);
  EXPECT_THAT(exit[0].message, HasSubstr(") exited 0 in "));
}

// Job lines belong to processes that really started, so a run that never got that far returns an
// error and logs nothing.
TEST_F(RunnerTest, MissingToolFailsToStartWithoutJobLines) {
  auto r = runner.Run(base::Context(), false, "orvo-no-such-tool", {"x"});
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err->Message(), HasSubstr("executable file not found"));
  EXPECT_TRUE(log().records().empty());
  r = runner.Run(base::Context(), false, "/nonexistent/tool", {});
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(log().records().empty());
  // A context that has already ended starts nothing.
  auto ended = base::Context().WithCancel();
  // The tool "true" exists, so the cancelled context is the only reason left for this run to fail.
  ended.Cancel();
  r = runner.Run(ended, false, "true", {});
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Is(base::ErrCanceled));
  EXPECT_TRUE(log().records().empty());
}

// The error carries two facts: its message tells how the process ended, and Is() tells that the
// deadline was the cause.
TEST_F(RunnerTest, HangingToolIsKilledAtItsDeadlineAndLeavesNothingBehind) {
  auto ctx = base::Context().WithTimeout(300ms);
  auto start = std::chrono::steady_clock::now();
  auto r = runner.Run(ctx, false, "sleep", {"300"});
  // The limit is wide for slow machines, yet far below the 300 seconds of the sleep, so passing it
  // proves that the tool was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Message(), "signal: killed");
  EXPECT_TRUE(r.err->Is(base::ErrDeadlineExceeded));

  auto start_ = log().starting("Jobs: running sleep with pid ");
  ASSERT_EQ(start_.size(), 1u);
  // The pid follows the prefix directly, and stoi stops at the first character that is not a
  // digit.
  pid_t pid = std::stoi(start_[0].message.substr(std::string("Jobs: running sleep with pid ").size()));
  // Checked at once, without polling: the process must already be gone when Run returns.
  EXPECT_FALSE(alive(pid));
  auto killed = log().starting("Jobs: sleep (pid ");
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(killed[0].level, base::level::Debug);
  EXPECT_THAT(killed[0].message, HasSubstr(" killed after "));
  EXPECT_THAT(killed[0].message, HasSubstr("s (cancelled)"));
  // Ending a tool on request is not a fault, so no record may reach Warn.
  for (auto& l : log().records()) EXPECT_NE(l.level, base::level::Warn) << l.message;
}

// The lambda holds its own copy of ctx, so this also needs copies of a context to share one
// cancellation. The null callback means that no one handles the lines.
TEST_F(RunnerTest, CancellationFromAnotherThreadKillsTheTool) {
  auto ctx = base::Context().WithCancel();
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto r = runner.RunEnvLines(ctx, false, std::nullopt, nullptr, "sleep", {"300"});
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Is(base::ErrCanceled));
}

// Output of the child drives the test: once the grandchild's pid has arrived, the callback cancels
// the context, and Supervise must then end the shell and the sleep together.
TEST(Supervise, KillsTheWholeGroupOfAChildThatLeadsOne) {
  Spawner spawner;
  Pipe out;
  ASSERT_TRUE(out.Open());
  SpawnSpec spec;
  // The grandchild prints its pid and would outlive a kill of the shell alone.
  spec.argv = {"sh", "-c", "sleep 300 & echo $!; wait"};
  spec.stdoutFd = out.writeFd;
  spec.newProcessGroup = true;
  auto child = spawner.Spawn(spec);
  // The parent's write end has to be closed, or the reader would never see the end of the output.
  // The grandchild holds a copy as well, so that end comes only when it has died too.
  out.CloseWrite();
  ASSERT_TRUE(child) << child.error().Message();
  std::string text;
  auto ctx = base::Context().WithCancel();
  // A read may deliver part of the number, so text is gathered and the cancellation waits for the
  // newline, when the pid is complete.
  PipeSink sink{out.readFd, [&](std::string_view b) {
                  text.append(b);
                  if (text.find('\n') != std::string::npos) ctx.Cancel();
                }};
  Supervised s = Supervise(ctx, *child, std::span<PipeSink>(&sink, 1));
  EXPECT_TRUE(s.killed);
  EXPECT_EQ(s.status.signal, SIGKILL);
  pid_t grandchild = std::stoi(text);
  // The kill ends the grandchild a little later, and another process reaps it, hence the wait.
  EXPECT_TRUE(goneWithin(grandchild, 30s));
}

// The state letter of a process ('S', 'T' for stopped, 'Z'), or 0 when it is gone.
char stateOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

bool stateWithin(pid_t pid, char want, std::chrono::seconds limit) {
  return orvo::testing::Eventually([&] { return stateOf(pid) == want; }, limit);
}

// Supervise runs here while the other thread stops and continues the child. Being stopped must not
// be taken for an exit, and only the final Cancel ends the wait before the 300 seconds are up.
TEST(Supervise, GroupIsPausedAndResumedFromAnotherThread) {
  Spawner spawner;
  SpawnSpec spec;
  spec.argv = {"sleep", "300"};
  spec.newProcessGroup = true;
  auto child = spawner.Spawn(spec);
  ASSERT_TRUE(child) << child.error().Message();
  auto ctx = base::Context().WithCancel();
  pid_t pid = child->Pid();
  bool paused = false, resumed = false;
  // Signals take effect with a delay, so each state is awaited before the next signal is sent;
  // otherwise SIGCONT could arrive before the stop was ever seen.
  std::jthread controller([&] {
    child->Signal(SIGSTOP);
    paused = stateWithin(pid, 'T', 30s);
    child->Signal(SIGCONT);
    resumed = stateWithin(pid, 'S', 30s);
    ctx.Cancel();
  });
  Supervised s = Supervise(ctx, *child, {});
  // The join comes before the flags are read: they are plain bools written by the other thread,
  // and only the join orders those writes before the checks.
  controller.join();
  EXPECT_TRUE(paused);
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(s.killed);
  // Once reaped, signals go nowhere.
  child->Signal(SIGKILL);
  // The kernel may give a reaped pid to a new process, which a late signal would then hit.
  EXPECT_TRUE(child->Exited());
}

TEST(Spawner, ChildrenInheritNoDescriptorsButTheStandardThree) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 0);
  Spawner spawner;
  Runner runner(spawner, std::nullopt);
  // $$ is the pid of the process that the spawner started, so the listing shows what that process
  // inherited.
  auto r = runner.Run(base::Context(), false, "sh", {"-c", "ls /proc/$$/fd"});
  ::close(leaked);
  ASSERT_FALSE(r.err) << r.err->Message();
  EXPECT_EQ(r.output, "0\n1\n2\n");
}

// A checked descriptor is handed to the one run whose context names it, at its own number, and
// stays closed to every other child; the server's copy stays close-on-exec.
TEST(Spawner, AnInputDescriptorReachesOnlyItsOwnRun) {
  int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // A number below 3 would be one of the standard descriptors and would not show up as an extra
  // line.
  ASSERT_GE(input, 3);
  Spawner spawner;
  Runner runner(spawner, std::nullopt);
  const std::string fd = std::to_string(input);
  // With -v the listing is sorted by number, so the input comes last. A plain sort would put 10
  // before 2.
  auto with = runner.Run(ToolContext(base::Context()).WithInput({input, "/dev/null"}), false, "sh",
                         {"-c", "ls -v /proc/$$/fd"});
  // The descriptor is still open during this second run, so its absence from the listing shows
  // that it was held back.
  auto without = runner.Run(base::Context(), false, "sh", {"-c", "ls -v /proc/$$/fd"});
  ASSERT_FALSE(with.err) << with.err->Message();
  ASSERT_FALSE(without.err) << without.err->Message();
  EXPECT_EQ(with.output, "0\n1\n2\n" + fd + "\n");
  EXPECT_EQ(without.output, "0\n1\n2\n");
  // Clearing the flag on the server's copy would let any child started at the same moment inherit
  // it.
  EXPECT_EQ(::fcntl(input, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(input);
}

// A tool handed a checked descriptor reads "/proc/self/fd/N", yet every job line names the file
// by its path, byte for byte as when the tool was given the path: the start line (the masked
// command line), the exit and failure lines, and the tool's error-output lines.
TEST(JobLog, LinesNameAnInputByItsPath) {
  orvo::testmedia::MediaSet media;
  ASSERT_TRUE(media.error().empty()) << media.error();
  orvo::testing::TempDir dir;
  // The apostrophe, colon and spaces put the quoting to the test, as well as the replacement of
  // the path inside messages that use ": " themselves.
  const std::filesystem::path folder = dir.path() / "It's: a film";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(media.mp4, folder / "Film one.mp4");
  std::ofstream(folder / "Broken film.mp4") << "not a film\n";
  const base::KeptFiles kept("");
  const std::string invalid = ": Invalid data found when processing input";

  struct Case {
    std::string name, file;
    bool lines;  // RunEnvLines, else Run
    bool fails;  // the failure line, else "exited 0"
  } cases[] = {
      {"probed", "Film one.mp4", false, false},
      {"failed", "Broken film.mp4", false, true},
      {"failed, read by lines", "Broken film.mp4", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the counts of exactly one line valid.
    auto [caught, caughtLog] = CaptureLogger();
    auto file = base::LibraryFile::Open((folder / c.file).string(), base::FileRule::Media(kept, {}));
    ASSERT_TRUE(file) << file.error().Message();
    const std::string real = file->RealPath();
    // The same arguments are built twice: with the tool path for the run, and with the real path
    // for the start line that the log must show.
    auto argsFor = [&](const std::string& input) {
      return std::vector<std::string>{"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", input};
    };
    // The runner below has no logger of its own, so the records arrive through the one in the
    // context.
    ToolContext ctx = ContextWithLogger(base::Context(), caughtLog).WithInput(file->Input());
    Spawner spawner;
    Runner runner(spawner, std::nullopt);
    auto r = c.lines ? runner.RunEnvLines(ctx, false, std::nullopt, nullptr, "ffprobe", argsFor(file->ToolPath()))
                     : runner.Run(ctx, false, "ffprobe", argsFor(file->ToolPath()));
    ASSERT_EQ(bool(r.err), c.fails) << r.output;

    auto start = caught->starting("Jobs: running ffprobe with pid ");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_TRUE(start[0].message.ends_with(": " + logmask::Command("ffprobe", argsFor(real)))) << start[0].message;
    auto exit = caught->starting("Jobs: ffprobe (pid ");
    ASSERT_EQ(exit.size(), 1u);
    if (c.fails) {
      EXPECT_EQ(exit[0].level, base::level::Warn);
      EXPECT_THAT(exit[0].message, HasSubstr("exit status 1 — "));
      EXPECT_THAT(exit[0].message, HasSubstr(real + invalid));
      EXPECT_EQ(caught->starting("ffprobe: " + real + invalid).size(), 1u);
    } else {
      EXPECT_THAT(exit[0].message, HasSubstr(") exited 0 in "));
    }
    // Goes through the whole log, so a descriptor path in a line not checked above fails too.
    for (const auto& rec : caught->records())
      EXPECT_THAT(rec.message, ::testing::Not(HasSubstr("/proc/self/fd/"))) << c.name;
  }
}

TEST(Spawner, ChildrenStartWithNoSignalBlockedOrIgnored) {
  // The server ignores SIGPIPE and its forking thread blocks every signal; tools must not inherit either.
  ::signal(SIGPIPE, SIG_IGN);
  Spawner spawner;
  Runner runner(spawner, std::nullopt);
  // grep is started without a shell between, so /proc/self/status shows the signal state exactly
  // as the spawner handed it over. Blocked and ignored signals both survive exec, so they have to
  // be reset before it.
  auto r = runner.Run(base::Context(), false, "grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  ASSERT_FALSE(r.err) << r.err->Message();
  // Each mask has one bit per signal; all zeros means that none is blocked and none ignored.
  EXPECT_EQ(r.output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// The inner block ends the spawner while the test goes on. The parent-death signal follows the
// thread that forked the child, so the end of that thread is enough to kill it.
TEST(Spawner, ChildDiesWithItsSpawner) {
  pid_t pid = 0;
  {
    Spawner spawner;
    SpawnSpec spec;
    spec.argv = {"sleep", "300"};
    auto child = spawner.Spawn(spec);
    ASSERT_TRUE(child);
    // Copied now because child is moved from further down, and the pid is needed after the block.
    pid = child->Pid();
    // Under ThreadSanitizer vfork becomes fork, so the spawner may return before the child has
    // asked for the parent-death signal; once it runs sleep, it has.
    ASSERT_TRUE(orvo::testing::Eventually([&] { return commandOf(pid) == "sleep"; }));
    // Leak the handle so that only the parent-death signal can end the child; the leak checker
    // is told it is meant.
    [[maybe_unused]] auto* leaked = new Child(std::move(*child));
#if defined(__SANITIZE_ADDRESS__)
    __lsan_ignore_object(leaked);
#endif
  }
  // The leaked handle never reaps the child, so it may remain as a zombie, which alive() counts as
  // gone.
  EXPECT_TRUE(goneWithin(pid, 30s));
}

// A write of 20000 bytes leaves the last 4096, while exactly 8192 bytes are kept whole. The
// repeating alphabet makes a tail cut at a wrong place differ.
TEST(TailBuf, KeepsTheLastBytesOfLargeWrites) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += char('a' + i % 26);
  TailBuf t;
  t.Write(big);
  EXPECT_EQ(t.Str(), big.substr(20000 - 4096));
  TailBuf exact;
  exact.Write(big.substr(0, 8192));
  EXPECT_EQ(exact.Str().size(), 8192u);
}

TEST_F(RunnerTest, HugeErrorOutputKeepsOnlyItsTail) {
  orvo::testing::TempDir dir;
  std::string big;
  for (int i = 0; i < 20000; ++i) big += char('a' + i % 26);
  big.back() = 'Z';
  std::ofstream(dir.file("err.txt")) << big;
  // After the script, the next argument becomes $0 and the path becomes $1, so the path needs no
  // quoting inside the script.
  auto r = runner.Run(base::Context(), false, "sh", {"-c", "cat \"$1\" >&2; exit 1", "sh", dir.file("err.txt")});
  ASSERT_TRUE(r.err);
  auto fail = log().starting("Jobs: sh (pid ");
  ASSERT_EQ(fail.size(), 1u);
  // The failure line quotes the last 300 bytes.
  EXPECT_THAT(fail[0].message, HasSubstr("— …" + big.substr(20000 - 300)));
  // The kept tail (seen through the VERBOSE line) is a suffix of at most 8192 bytes.
  auto verbose = log().starting("sh: ");
  ASSERT_EQ(verbose.size(), 1u);
  std::string kept = verbose[0].message.substr(4);
  // The error output arrives in pieces, and the size left depends on where the last trimming fell,
  // so only the range is fixed.
  EXPECT_GE(kept.size(), 4096u);
  EXPECT_LE(kept.size(), 8192u);
  EXPECT_TRUE(big.ends_with(kept));
}

// The wrapper appears in the suffix and in the command, but the job keeps the name of the tool
// itself, in the start line and the closing line alike.
TEST_F(RunnerTest, LowPriorityRunsAreWrappedInNice) {
  auto r = runner.Run(base::Context(), true, "sh", {"-c", "exit 0"});
  ASSERT_FALSE(r.err);
  auto start = log().starting("Jobs: running sh with pid ");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_THAT(start[0].message, HasSubstr(" (nice -n 19): "));
  auto nicePath = LookPath("nice");
  ASSERT_TRUE(nicePath);
  EXPECT_THAT(start[0].message, HasSubstr(": " + *nicePath + " -n 19 sh -c 'exit 0'"));
  EXPECT_EQ(log().starting("Jobs: sh (pid ").size(), 1u);
}

// With an empty folder as PATH the wrapper cannot be found, so the priority has to be lowered
// another way. The tool is given by its full path and therefore still starts.
TEST_F(RunnerTest, LowPriorityWithoutNiceOnThePathLowersThePriority) {
  auto nicePath = LookPath("nice");
  ASSERT_TRUE(nicePath);
  orvo::testing::TempDir empty;
  // PATH belongs to the whole process, and a failed ASSERT returns early, so a destructor puts it
  // back for the tests that follow.
  struct RestorePath {
    std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    ~RestorePath() { ::setenv("PATH", saved.c_str(), 1); }
  } restore;
  ::setenv("PATH", empty.path().c_str(), 1);
  // nice without arguments prints the priority it runs at.
  auto r = runner.Run(base::Context(), true, *nicePath, {});
  ASSERT_FALSE(r.err) << r.err->Message();
  EXPECT_EQ(r.output, "19\n");
  auto start = log().starting("Jobs: running nice with pid ");
  ASSERT_EQ(start.size(), 1u);
  // The suffix describes the wrapper, and none was used here.
  EXPECT_THAT(start[0].message, ::testing::Not(HasSubstr("(nice -n 19)")));
}

// Merging puts both streams into the result in the order they were written. The standard output
// lines are then quoted and logged like error output, which makes three "sh: " lines.
TEST_F(RunnerTest, MergedOutputHoldsBothStreams) {
  auto r = runner.RunEnv(base::Context(), false, true, std::nullopt, "sh",
                         {"-c", "echo one; echo two >&2; echo three; exit 2"});
  EXPECT_EQ(r.output, "one\ntwo\nthree\n");
  auto fail = log().starting("Jobs: sh (pid ");
  ASSERT_EQ(fail.size(), 1u);
  EXPECT_THAT(fail[0].message, HasSubstr("exit status 2 — one two three"));
  EXPECT_EQ(log().starting("sh: ").size(), 3u);
}

TEST_F(RunnerTest, GivenEnvironmentReplacesTheServers) {
  // The tool is named by its full path, since the given list is the entire environment and holds
  // no PATH.
  auto r = runner.RunEnv(base::Context(), false, false, std::vector<std::string>{"ORVO_X=1"}, "/usr/bin/env", {});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.output, "ORVO_X=1\n");
}

// Output of nothing but white space folds to an empty string, and the dash before the quote is
// then left out as well.
TEST_F(RunnerTest, BlankErrorOutputGivesNoQuote) {
  auto r = runner.Run(base::Context(), false, "sh", {"-c", "printf '  \\n\\t\\n' >&2; exit 4"});
  ASSERT_TRUE(r.err);
  auto fail = log().starting("Jobs: sh (pid ");
  ASSERT_EQ(fail.size(), 1u);
  EXPECT_TRUE(fail[0].message.ends_with("exit status 4")) << fail[0].message;
}

// Returning true takes a line out of the kept tail. Lines arrive without their "\r\n" or "\n",
// empty ones included, and the unfinished "last" is delivered too, gaining a newline in the tail.
// The result holds error output here, so "out" is not in it.
TEST_F(RunnerTest, LinesReachTheCallbackAndTheTailKeepsTheRest) {
  std::vector<std::string> seen;
  auto r = runner.RunEnvLines(
      base::Context(), false, std::nullopt,
      [&](std::string_view line) {
        seen.emplace_back(line);
        return line.starts_with("progress");
      },
      "sh", {"-c", "printf 'progress 1\\r\\nwarning a\\n\\nprogress 2\\nlast' >&2; echo out; exit 1"});
  EXPECT_EQ(seen, (std::vector<std::string>{"progress 1", "warning a", "", "progress 2", "last"}));
  EXPECT_EQ(r.output, "warning a\n\nlast\n");
  ASSERT_TRUE(r.err);
}

TEST_F(RunnerTest, ConsumedLinesLeaveNoTailAndNoQuote) {
  auto r = runner.RunEnvLines(base::Context(), false, std::nullopt, [](std::string_view) { return true; }, "sh",
                              {"-c", "echo a >&2; echo b >&2; exit 1"});
  EXPECT_EQ(r.output, "");
  auto fail = log().starting("Jobs: sh (pid ");
  ASSERT_EQ(fail.size(), 1u);
  EXPECT_TRUE(fail[0].message.ends_with("exit status 1")) << fail[0].message;
  // Consumed lines are missing from the tail and the quote, but each is still logged.
  EXPECT_EQ(log().starting("sh: ").size(), 2u);
}

// The logger in the context takes the place of the runner's own; the two lines are the start and
// the exit.
TEST_F(RunnerTest, RunsInAContextWithALoggerLogThere) {
  auto [other, otherLog] = CaptureLogger();
  auto r = runner.Run(ContextWithLogger(base::Context(), otherLog), false, "true", {});
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(log().records().empty());
  EXPECT_EQ(other->starting("Jobs: ").size(), 2u);
}

// The job is named after the last part of the tool's path, looking past a "nice -n 19" in front.
// If nothing follows the wrapper, nice itself is the job.
TEST(JobLog, NamesFoldsAndTails) {
  EXPECT_EQ(jobName({"/usr/bin/nice", "-n", "19", "/opt/ff/ffprobe", "-v"}).name, "ffprobe");
  EXPECT_EQ(jobName({"/usr/bin/nice", "-n", "19", "/opt/ff/ffprobe"}).suffix, " (nice -n 19)");
  EXPECT_EQ(jobName({"/usr/bin/nice", "-n", "19"}).name, "nice");
  EXPECT_EQ(jobName({"/usr/bin/ffmpeg", "-i", "x"}).suffix, "");

  // The cut comes before the folding. The last row has 290 + 2 + 20 = 312 bytes; the last 300 hold
  // 278 a's, both newlines and 20 b's, and the newlines then fold into one space.
  struct Case {
    std::string in, folded;
  } cases[] = {
      {"", ""},
      {"  \n\t ", ""},
      {"  one\n\ttwo  three \n", "one two three"},
      {std::string(290, 'a') + "\n\n" + std::string(20, 'b'), "…" + std::string(278, 'a') + " " + std::string(20, 'b')},
  };
  for (auto& c : cases) EXPECT_EQ(foldTail(c.in), c.folded) << c.in;

  // Here too the cut precedes the trimming: the last 5 bytes of "abcdef  \n" are "ef", two spaces
  // and a newline, which leaves "ef" behind the ellipsis. Text within the limit gets no ellipsis.
  EXPECT_EQ(Tail("  short \n", 400), "short");
  EXPECT_EQ(Tail("abcdef  \n", 5), "…ef");
  // A cut never splits a UTF-8 sequence.
  EXPECT_EQ(Tail("xé", 1), "…");
}

}  // namespace
