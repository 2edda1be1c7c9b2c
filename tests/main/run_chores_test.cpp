// The run command's chores and task list over real databases in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "base/files.h"
#include "eventually.h"
#include "main/chores.h"
#include "run_data_dir.h"

namespace orvo::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixture for the chores, which are called directly with the configuration, store and log that the
// base fixture sets up. It adds only the context they take as their first argument.
class Chores : public testing::DataDirTest {
 protected:
  base::Context ctx;
};

TEST_F(Chores, LogLevelFromPreferences) {
  struct Case {
    std::map<std::string, std::string> prefs;
    int level;
  };
  const Case cases[] = {
      {{}, base::level::Debug},  // debugLogging is on by default
      {{{"verboseLogging", "1"}}, base::level::Verbose},
      {{{"verboseLogging", "true"}, {"debugLogging", "0"}}, base::level::Verbose},
      {{{"debugLogging", "0"}}, base::level::Info},
      {{{"debugLogging", "yes"}}, base::level::Info},  // only "1" and "true" are true
      {{{"debugLogging", ""}}, base::level::Debug},    // empty gives the default
      {{{"verboseLogging", "0"}, {"debugLogging", "true"}}, base::level::Debug},
  };
  for (const Case& c : cases) {
    // The cases share one store, so both keys are blanked first, and blank reads as the default.
    // Without this, the "true" for verboseLogging from the third case would carry into the fourth,
    // which sets only debugLogging to "0", and give Verbose instead of Info.
    for (const char* key : {"verboseLogging", "debugLogging"}) setPref(key, "");
    for (const auto& [k, v] : c.prefs) setPref(k, v);
    EXPECT_EQ(logLevelFromPrefs(ctx, *st), c.level) << ::testing::PrintToString(c.prefs);
  }
}

TEST_F(Chores, LogLevelFollowsPreferenceEvents) {
  logbuf::Core core("", [] { return std::vector<std::string>{}; });
  events::Bus bus;
  setPref("verboseLogging", "1");
  // The current level is applied by this call itself: the two checks below pass before any thread
  // has entered Run.
  auto watch = followLogLevel(ctx, core, *st, bus);
  EXPECT_EQ(core.FileLevel(), base::level::Verbose);
  EXPECT_EQ(core.ConsoleLevel(), base::level::Debug);  // the ring never goes below DEBUG

  // A change published before the task waits is not lost: the watch subscribed before reading.
  setPref("verboseLogging", "0");
  setPref("debugLogging", "0");
  bus.Publish("prefs.changed");  // whatever keys it names, both preferences are read afresh
  base::Context run = ctx.WithCancel();
  std::thread task([&] { watch->Run(run); });
  // Run works on another thread, so the result is polled for. The check must not be an ASSERT:
  // returning early would destroy a joinable std::thread, which terminates the process.
  EXPECT_TRUE(orvo::testing::Eventually([&] { return core.FileLevel() == base::level::Info; }));
  EXPECT_EQ(core.ConsoleLevel(), base::level::Info);
  // Cancelling is what lets Run return, so it has to come before the join. The join in turn must
  // finish before the locals that the thread captured by reference go out of scope.
  run.Cancel();
  task.join();
}

TEST_F(Chores, FriendlyNameMovesIntoTheConfiguration) {
  setPref("friendlyName", "Attic");
  migrateFriendlyName(ctx, *cfg, *st, log);
  EXPECT_EQ(cfg->ServerName(), "Attic");
  // The moved preference is left empty, so the configuration holds the only copy of the name.
  EXPECT_EQ(*st->CloudState(ctx, "pref:friendlyName"), "");
  EXPECT_TRUE(logged("migrated friendlyName pref into config.toml"));
  // Loading from the folder again shows that the name reached the file and not just the object in
  // memory.
  auto reloaded = config::Load(dir.string());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->ServerName(), "Attic");
}

TEST_F(Chores, FriendlyNameEqualToTheConfiguredOneIsOnlyCleared) {
  std::string name = cfg->ServerName();
  setPref("friendlyName", name);
  fs::remove(dir / "config.toml");  // a save would write it again
  migrateFriendlyName(ctx, *cfg, *st, log);
  EXPECT_FALSE(fs::exists(dir / "config.toml"));
  EXPECT_EQ(*st->CloudState(ctx, "pref:friendlyName"), "");
  EXPECT_TRUE(capture->records().empty());
}

TEST_F(Chores, SweepRemovesOnlyFoldersNamedByUnknownParts) {
  fs::path subs = dir / "assets" / "subtitles";
  // A folder counts as a part's when its whole name reads as an integer, sign included, so "+7"
  // and "-3" qualify while "12a" fails on its last letter.
  for (const char* d : {"12", "+7", "-3", "notes", "12a"}) fs::create_directories(subs / d);
  // A numeric name is not enough: "13" is a plain file and "14" below is a link to a folder, and
  // both must survive.
  ASSERT_TRUE(base::WriteFileAtomic(subs / "13", "x", 0600));
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", subs / "14");

  sweepManagedSubtitles(ctx, *cfg, *st, log);
  for (const char* gone : {"12", "+7", "-3"}) EXPECT_FALSE(fs::exists(subs / gone)) << gone;
  // fs::exists follows links, so "14" passes only while both the link and its target are there.
  for (const char* kept : {"notes", "12a", "13", "14"}) EXPECT_TRUE(fs::exists(subs / kept)) << kept;
  EXPECT_TRUE(fs::exists(dir / "elsewhere"));
  int lines = 0;
  for (const auto& r : capture->records()) lines += r.message == "swept orphaned subtitle dir";
  EXPECT_EQ(lines, 3);

  // Without the folder the sweep returns quietly.
  fs::remove_all(subs);
  sweepManagedSubtitles(ctx, *cfg, *st, log);
}

TEST_F(Chores, StackDumpKeepsTheNewestThree) {
  fs::path logs = dir / "logs";
  // Three older dumps plus the new one make four, so exactly one, 20200101, has to go. The last
  // two names each miss the prefix or the .txt ending and must be neither counted nor deleted.
  for (const char* old : {"stackdump-20200101-000000.txt", "stackdump-20200102-000000.txt",
                          "stackdump-20200103-000000.txt", "stackdump-notes.md", "server.txt"})
    ASSERT_TRUE(base::WriteFileAtomic(logs / old, "old", 0600));

  std::string path = writeStackDump(logs.string(), "dump text");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(*base::ReadFile(path), "dump text");
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner only.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  int dumps = 0;
  for (const auto& e : fs::directory_iterator(logs)) {
    std::string name = e.path().filename().string();
    dumps += name.starts_with("stackdump-") && name.ends_with(".txt");
  }
  EXPECT_EQ(dumps, 3);
  EXPECT_FALSE(fs::exists(logs / "stackdump-20200101-000000.txt"));
  EXPECT_TRUE(fs::exists(logs / "stackdump-20200102-000000.txt"));
  EXPECT_TRUE(fs::exists(logs / "stackdump-notes.md"));
  EXPECT_TRUE(fs::exists(logs / "server.txt"));

  EXPECT_EQ(writeStackDump("", "dump text"), "");
}

TEST(Tasks, ListStopAndJoin) {
  base::Context run = base::Context().WithCancel();
  base::Tasks tasks(run);
  std::atomic<bool> stopHookRan{false};
  tasks.Spawn("waiter", [](const base::Context& ctx, base::TaskState& self) {
    self.Set("waiting");
    // The sleep has to end early on cancellation, otherwise the join in Stop would wait out the
    // hour.
    ctx.Sleep(std::chrono::hours(1));
  });
  tasks.Spawn("quick", [](const base::Context&, base::TaskState&) {});
  tasks.OnStop([&] { stopHookRan = true; });
  // Both tasks run on their own time, so the test waits until each has reached its expected state.
  // The checks on a fresh list below report what is wrong if that never happens.
  orvo::testing::Eventually([&] {
    auto list = tasks.List();
    return list[0].state == "waiting" && list[1].state == "ended";
  });
  auto list = tasks.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "waiter");
  EXPECT_EQ(list[0].state, "waiting");
  EXPECT_EQ(list[1].state, "ended");
  // The text stops before the duration, which differs from run to run.
  EXPECT_NE(stackDumpText(list, "").find("task \"waiter\": waiting for "), std::string::npos);

  tasks.Stop();  // cancels the run context and joins
  EXPECT_TRUE(run.Done());
  EXPECT_TRUE(stopHookRan);
  EXPECT_EQ(tasks.List()[0].state, "ended");
  tasks.Spawn("late", [](const base::Context&, base::TaskState&) {});  // ignored once stopped
  // Ended tasks stay in the list, so the count is still two, and a third entry would mean the late
  // task had been accepted.
  EXPECT_EQ(tasks.List().size(), 2u);
}

}  // namespace
}  // namespace orvo::cmd
