/*
 * Runs the logging core as a program would: a logger feeds one handler, which passes records to a
 * text handler standing in for standard error and to a Core. The tests then check what each
 * destination got: the files per component, the ring read through Tail, the standard-error text
 * and the events on a bus. Files are written from a buffer, so their text is read only after Flush
 * or Close, while ring and bus are checked straight after the log call. Most tests share the
 * fixture's core and logger; the ones for a stalled file and for a core without files build their
 * own.
 */
#include "logbuf/core.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "base/files.h"
#include "events/bus.h"
#include "logbuf/handler.h"
#include "logbuf/level.h"

#include "test_dir.h"

namespace orvo::logbuf {
namespace {

namespace fs = std::filesystem;
using base::Attr;

// Exactly two lines: body() cuts two off the front of a file, and the line counts in the tests (2,
// 6, 2 + Threads * PerThread) rely on that number.
std::vector<std::string> testBanner() { return {"orvo-server test starting", "Platform: test"}; }

// A file that cannot be read comes back as empty text, so it shows up as a failed check on the
// contents and not as an error of its own.
std::string readFile(const fs::path& p) {
  auto r = base::ReadFile(p);
  return r ? *r : std::string();
}

// Only text closed by a newline counts as a line: "a\nb" gives just "a". A line cut short at the
// end of a file is therefore missed by the counts and not taken for a whole one.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// A core over a fresh folder, a standard-error stand-in that collects its text, and the logger.
class LogbufCore : public testing::Test {
 protected:
  void SetUp() override {
    dir = FreshTestDir("logbuf");
    core = std::make_shared<Core>(dir.string(), testBanner);
    auto inner =
        base::NewTextHandler([this](std::string_view s) { stderrText += s; }, {base::level::Info, ReplaceLevel});
    logger = std::make_unique<base::Logger>(NewHandler(inner, core));
  }
  void TearDown() override {
    // Closing writes out what is still buffered, so it has to come before the folder is removed.
    core->Close();
    fs::remove_all(dir);
  }
  // The file as written so far: lines still buffered are written first.
  std::string file(std::string_view component) {
    EXPECT_TRUE(core->Flush());
    return readFile(dir / FileName(component));
  }
  // File lines after the two banner lines.
  std::vector<std::string> body(std::string_view component) {
    auto all = lines(file(component));
    // With two lines or fewer there is no body; without this check begin() + 2 could point past
    // the end.
    return all.size() > 2 ? std::vector<std::string>(all.begin() + 2, all.end()) : std::vector<std::string>{};
  }

  fs::path dir;
  std::shared_ptr<Core> core;
  std::string stderrText;
  // Declared last and so destroyed first: its handler appends to stderrText through the fixture,
  // which must still be there.
  std::unique_ptr<base::Logger> logger;
};

TEST_F(LogbufCore, FilesExistPrivateWithBanner) {
  // Nothing has been logged and nothing flushed at this point, so the files, their mode and their
  // banners must come from setting up the core alone.
  for (std::string_view c : Components) {
    fs::path p = dir / FileName(c);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto ls = lines(readFile(p));
    ASSERT_EQ(ls.size(), 2u);
    EXPECT_TRUE(ls[0].ends_with(" [" + std::string(c) + "] INFO - orvo-server test starting")) << ls[0];
    EXPECT_TRUE(ls[1].ends_with(" [" + std::string(c) + "] INFO - Platform: test")) << ls[1];
  }
}

TEST_F(LogbufCore, RingKeepsNewest2000AndTail) {
  // One entry more than the ring holds: number 1 falls out, the front is 2, and the numbering runs
  // on to 2001. Zero, a negative count and a count above the size all return the whole ring;
  // Tail(3) returns the newest three, oldest first, 1999 to 2001.
  for (int i = 1; i <= 2001; ++i) logger->Info("m", {Attr("i", i)});
  auto all = core->Tail(0);
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.front().seq, 2u);
  EXPECT_EQ(all.back().seq, 2001u);
  EXPECT_EQ(all.back().attrs.at("i"), "2001");
  EXPECT_EQ(core->Tail(-1).size(), 2000u);
  EXPECT_EQ(core->Tail(5000).size(), 2000u);
  auto three = core->Tail(3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].seq, 1999u);
  EXPECT_EQ(three[2].seq, 2001u);
}

TEST_F(LogbufCore, FirstEntryIsOne) {
  logger->Info("first");
  auto all = core->Tail(0);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].seq, 1u);
  EXPECT_EQ(all[0].level, "info");
  EXPECT_EQ(all[0].msg, "first");
  EXPECT_TRUE(all[0].attrs.empty());
}

TEST_F(LogbufCore, VerboseGoesToFilesOnly) {
  // The file level follows down to -8, but the console level stops at -4. So the file takes both
  // lines, the ring only the debug one, and "deep" uses up no place in the ring.
  core->SetLevel(base::level::Verbose);
  EXPECT_EQ(core->FileLevel(), -8);
  EXPECT_EQ(core->ConsoleLevel(), -4);
  Verbose(*logger, "deep");
  logger->Debug("dbg");
  EXPECT_EQ(body("server").size(), 2u);
  EXPECT_TRUE(body("server")[0].ends_with("[server] VERBOSE - deep"));
  auto ring = core->Tail(0);
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring[0].msg, "dbg");
  EXPECT_EQ(stderrText, "");
}

TEST_F(LogbufCore, InfoLevelDropsDebugEverywhere) {
  core->SetLevel(base::level::Info);
  EXPECT_FALSE(logger->Enabled(base::level::Debug));
  logger->Debug("dbg");
  EXPECT_TRUE(body("server").empty());
  EXPECT_TRUE(core->Tail(0).empty());
  EXPECT_TRUE(logger->Enabled(base::level::Info));
}

TEST_F(LogbufCore, ComponentWarningAlsoInServerFile) {
  auto scanner = logger->With({Attr("component", "scanner")});
  scanner.Warn("Probe failed", {Attr("path", "/m/a.mkv")});
  logger->Error("boom");
  ASSERT_EQ(body("scanner").size(), 1u);
  auto server = body("server");
  ASSERT_EQ(server.size(), 2u);
  // The server file gets the very same line, still tagged [scanner], and not a rewording of it.
  // The copy concerns files only: two log calls make two ring entries.
  EXPECT_EQ(server[0], body("scanner")[0]);
  EXPECT_NE(server[0].find(" [scanner] WARN - Probe failed path=/m/a.mkv"), std::string::npos);
  EXPECT_NE(server[1].find(" [server] ERROR - boom"), std::string::npos);
  EXPECT_EQ(core->Tail(0).size(), 2u);
  EXPECT_EQ(core->Tail(0)[0].attrs.at("component"), "scanner");
  // Standard error shows the component as an ordinary attribute.
  EXPECT_NE(stderrText.find("level=WARN msg=\"Probe failed\" component=scanner path=/m/a.mkv"), std::string::npos)
      << stderrText;
  // An info line of a component stays out of the server file.
  scanner.Info("fine");
  EXPECT_EQ(body("server").size(), 2u);
}

// At top level the attribute picks the file. Inside group "g" its key is g.component, an ordinary
// attribute, so the line stays with the server. A component without a file of its own, such as
// "plugin", falls back to the server file but keeps its name in the tag.
TEST_F(LogbufCore, RecordAttributesRouteOnlyOutsideGroups) {
  logger->Info("to matcher", {Attr("component", "matcher")});
  logger->WithGroup("g").Info("stays", {Attr("component", "matcher")});
  logger->Info("unknown", {Attr("component", "plugin")});
  ASSERT_EQ(body("matcher").size(), 1u);
  EXPECT_NE(body("matcher")[0].find(" [matcher] INFO - to matcher"), std::string::npos);
  auto server = body("server");
  ASSERT_EQ(server.size(), 2u);
  EXPECT_NE(server[0].find(" [server] INFO - stays g.component=matcher"), std::string::npos) << server[0];
  EXPECT_NE(server[1].find(" [plugin] INFO - unknown"), std::string::npos) << server[1];
}

// The request id moves to the front of the message, whether it came with the record or through
// With, and is not repeated among the attributes of the line. The ring still keeps it under "req".
TEST_F(LogbufCore, RequestTag) {
  logger->Info("req line", {Attr("req", "2f"), Attr("k", "v")});
  EXPECT_NE(body("server")[0].find(" [server] INFO - [Req#2f] req line k=v"), std::string::npos);
  EXPECT_EQ(core->Tail(1)[0].attrs.at("req"), "2f");
  auto reqLogger = logger->With({Attr("req", "3a")});
  reqLogger.Info("again");
  EXPECT_NE(body("server")[1].find("[Req#3a] again"), std::string::npos);
}

TEST_F(LogbufCore, GroupsAndHandlerAttributesInRingAndLine) {
  // The order of the calls decides the prefix: "a" was added before the group was opened and stays
  // bare, "b" after it becomes g.b. The record's own group "c" nests further, which gives g.c.d.
  auto l = logger->With({Attr("a", 1)}).WithGroup("g").With({Attr("b", 2)});
  l.Info("m", {Attr("c", base::Group{Attr("d", 3)}), Attr("err", "x")});
  EXPECT_NE(body("server")[0].find("INFO - m a=1 g.b=2 g.c.d=3 g.err=x"), std::string::npos) << body("server")[0];
  std::map<std::string, std::string> want = {{"a", "1"}, {"g.b", "2"}, {"g.c.d", "3"}, {"g.err", "x"}};
  EXPECT_EQ(core->Tail(1)[0].attrs, want);
}

// The file line, the ring and standard error all need the value. It must be computed once and
// shared, or the three could show different results for one record.
TEST_F(LogbufCore, LazyValueComputedOnce) {
  int calls = 0;
  logger->Info("m", {Attr("l", base::Value::OfLazy([&] {
                            ++calls;
                            return base::Value("v");
                          }))});
  EXPECT_EQ(calls, 1);
  EXPECT_NE(body("server")[0].find("m l=v"), std::string::npos);
  EXPECT_EQ(core->Tail(1)[0].attrs.at("l"), "v");
  EXPECT_NE(stderrText.find("l=v"), std::string::npos);
}

TEST_F(LogbufCore, PublishesRingEntriesOnceBusAttached) {
  logger->Info("before");
  auto bus = std::make_shared<events::Bus>();
  auto sub = bus->Subscribe();
  core->AttachBus(bus);
  logger->Info("after", {Attr("k", "v")});
  core->SetLevel(base::level::Info);
  logger->Debug("filtered");
  // TryPop does not wait, so the event must be queued by the time the log call returns. "before"
  // took number 1 while no bus was attached and is not sent later; the first event is therefore
  // number 2.
  auto ev = sub.Queue().TryPop();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, "log");
  const auto& o = ev->data->as_object();
  EXPECT_EQ(o.at("seq").to_number<uint64_t>(), 2u);
  EXPECT_EQ(o.at("level").as_string(), "info");
  EXPECT_EQ(o.at("msg").as_string(), "after");
  EXPECT_EQ(o.at("attrs").as_object().at("k").as_string(), "v");
  EXPECT_EQ(sub.Queue().TryPop(), nullptr);
}

// While no subscriber takes "log" events none is built, yet the ring and its numbering go on as
// before, and a subscriber that takes them gets the next entry whole.
TEST_F(LogbufCore, LogEventsReachWhoeverTakesThem) {
  auto bus = std::make_shared<events::Bus>();
  auto prefs = bus->SubscribeFunc(events::Filter({"prefs.changed"}));
  core->AttachBus(bus);
  logger->Info("unheard", {Attr("k", "v")});
  EXPECT_EQ(prefs.Queue().TryPop(), nullptr);

  auto owner = bus->SubscribeFunc(events::Filter({"log"}));
  logger->Warn("heard", {Attr("k", "w")});
  auto ev = owner.Queue().TryPop();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, "log");
  // The time differs from run to run and is taken from the ring entry; the rest is compared as
  // text, which also fixes the order of the keys.
  EXPECT_EQ(boost::json::serialize(*ev->data), R"({"seq":2,"at":)" + std::to_string(core->Tail(1)[0].at) +
                                                   R"(,"level":"warn","msg":"heard","attrs":{"k":"w"}})");
  EXPECT_EQ(owner.Queue().TryPop(), nullptr);
  EXPECT_EQ(prefs.Queue().TryPop(), nullptr);

  auto ring = core->Tail(0);
  ASSERT_EQ(ring.size(), 2u);
  EXPECT_EQ(ring[0].seq, 1u);
  EXPECT_EQ(ring[0].msg, "unheard");
  EXPECT_EQ(ring[0].attrs.at("k"), "v");
  EXPECT_EQ(ring[1].seq, 2u);
}

TEST_F(LogbufCore, WriteAfterCloseReopensWithBanner) {
  logger->Info("one");
  core->Close();
  logger->Info("two");
  auto ls = lines(file("server"));
  // Two banner lines and "one", then two banner lines and "two" make six. Reopening appends, so
  // what was written before the close is still there.
  ASSERT_EQ(ls.size(), 6u);
  EXPECT_TRUE(ls[2].ends_with("INFO - one"));
  EXPECT_TRUE(ls[3].ends_with("INFO - orvo-server test starting"));
  EXPECT_TRUE(ls[5].ends_with("INFO - two"));
}

TEST_F(LogbufCore, ConcurrentLoggersKeepLinesWhole) {
  auto bus = std::make_shared<events::Bus>();
  auto sub = bus->SubscribeFuncN(4000, {});
  core->AttachBus(bus);
  {
    // The threads join when this vector leaves its scope, so every line has been logged before the
    // checks below begin. Four times 500 entries fill the ring exactly, and none is pushed out.
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        auto l = logger->With({Attr("component", Components[std::size_t(t)])});
        for (int i = 0; i < 500; ++i) l.Info("line", {Attr("t", t), Attr("i", i)});
      });
    }
  }
  auto ring = core->Tail(0);
  ASSERT_EQ(ring.size(), 2000u);
  std::set<uint64_t> seqs;
  for (const auto& e : ring) seqs.insert(e.seq);
  EXPECT_EQ(seqs.size(), 2000u);
  EXPECT_EQ(*seqs.rbegin(), 2000u);
  EXPECT_EQ(sub.Queue().size(), 2000u);
  for (int t = 0; t < 4; ++t) {
    auto ls = body(Components[std::size_t(t)]);
    ASSERT_EQ(ls.size(), 500u);
    for (const auto& l : ls) EXPECT_NE(l.find(" INFO - line t=" + std::to_string(t) + " i="), std::string::npos) << l;
  }
}

TEST_F(LogbufCore, EveryLineInOrderAndWrittenByClose) {
  constexpr int Threads = 4, PerThread = 5000;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < Threads; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < PerThread; ++i) logger->Debug("line", {Attr("t", t), Attr("i", i)});
      });
  }
  core->Close();  // no Flush before: Close alone must leave nothing behind
  auto ls = lines(readFile(dir / FileName("server")));
  ASSERT_EQ(ls.size(), 2u + Threads * PerThread);
  // The number expected next from each thread. Lines of different threads may mix freely in the
  // file, but those of one thread must count up by one, which reveals a lost, doubled or swapped
  // line.
  std::vector<int> next(Threads, 0);
  for (std::size_t k = 2; k < ls.size(); ++k) {
    auto at = ls[k].find(" DEBUG - line t=");
    ASSERT_NE(at, std::string::npos) << ls[k];
    // 16 is the length of " DEBUG - line t="; stoi then stops at the blank after the number.
    int t = std::stoi(ls[k].substr(at + 16));
    int i = std::stoi(ls[k].substr(ls[k].find(" i=") + 3));
    ASSERT_EQ(i, next[std::size_t(t)]) << "thread " << t << " out of order: " << ls[k];
    ++next[std::size_t(t)];
  }
}

// A log file that cannot be written (a pipe nobody reads, as a frozen disk behaves) neither holds
// up the loggers nor loses order: the lines that fit in the buffer are written once it can be
// written again, the rest are counted in one line after them.
TEST(LogbufCoreStall, FullBufferDropsAndCountsWithoutBlocking) {
  auto dir = FreshTestDir("logbuf-stall");
  // Small on purpose: a line here takes over 50 bytes, so 1000 of them need more than ten times
  // this room and some have to be dropped.
  constexpr std::size_t Buffer = 4096;
  auto core = std::make_shared<Core>(dir.string(), testBanner, Buffer);
  base::Logger logger(NewHandler(base::NewTextHandler([](std::string_view) {}, {}), core));
  // The next line opens the file anew: a pipe whose opening waits for a reader.
  core->Close();
  fs::path path = dir / FileName("server");
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);

  constexpr int Lines = 1000;
  // Logging runs on another thread, so that a log call held up by the pipe ends in a timeout below
  // and does not hang the test.
  auto logging = std::async(std::launch::async, [&] {
    for (int i = 0; i < Lines; ++i) logger.Info("stalled", {Attr("i", i)});
  });
  bool returned = logging.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The reader that releases the writer (also when the loggers were held up).
  int rd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  // Checked only after the reader is open. The future of std::async waits for its thread when
  // destroyed, so leaving the test while the loggers were still held up would block for good.
  ASSERT_TRUE(returned) << "logging waited on the stalled file";
  logging.get();
  std::string text;
  // Waits until the needle and the newline after it have arrived, so that the caller never parses
  // half a line. Text piles up across calls. The descriptor does not block: with nothing to read,
  // the loop sleeps 5 ms and tries again until 30 seconds are over.
  auto readUntil = [&](const std::string& needle) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      auto at = text.find(needle);
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) return true;
      char buf[65536];
      ssize_t n = ::read(rd, buf, sizeof buf);
      if (n > 0) text.append(buf, std::size_t(n));
      else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  EXPECT_TRUE(readUntil(" dropped=")) << text;
  // Writing has resumed: once the backlog is out, a new line is written again.
  EXPECT_TRUE(core->Flush(std::chrono::seconds(30)));
  logger.Info("after");
  EXPECT_TRUE(readUntil("INFO - after")) << text;
  ::close(rd);
  core.reset();
  fs::remove_all(dir);

  auto ls = lines(text);
  ASSERT_GE(ls.size(), 4u) << text;
  // After the banner: runs of kept lines in order, each run followed by the count of the lines
  // dropped right after it, until every line is accounted for; then "after".
  const std::string kept = "INFO - stalled i=";
  const std::string note = "[server] WARN - Log lines dropped while the disk did not keep up dropped=";
  int next = 0, notes = 0, keptLines = 0;
  std::size_t k = 2;
  for (; k < ls.size() && next < Lines; ++k) {
    if (auto at = ls[k].find(kept); at != std::string::npos) {
      ASSERT_EQ(std::stoi(ls[k].substr(at + kept.size())), next) << ls[k];
      ++next;
      ++keptLines;
    } else {
      auto n = ls[k].find(note);
      ASSERT_NE(n, std::string::npos) << ls[k];
      // A note stands for as many lines as it counts: with 0 to 39 kept, next is 40, and
      // "dropped=960" takes it to 1000. A wrong count would make the next kept line or the final
      // total disagree.
      next += std::stoi(ls[k].substr(n + note.size()));
      ++notes;
    }
  }
  EXPECT_EQ(next, Lines);
  EXPECT_GT(keptLines, 0);
  EXPECT_GT(notes, 0);
  // k now stands on the first line after the last accounted one; it must exist before ls[k] is
  // read.
  ASSERT_LT(k, ls.size()) << text;
  EXPECT_TRUE(ls[k].ends_with("INFO - after")) << ls[k];
}

TEST(LogbufCoreNoFiles, EnabledIgnoresFileLevel) {
  auto core = std::make_shared<Core>("", testBanner);
  EXPECT_FALSE(core->HasFiles());
  core->SetLevel(base::level::Verbose);
  std::string text;
  base::Logger logger(NewHandler(base::NewTextHandler([&](std::string_view s) { text += s; }, {}), core));
  // Without files nobody would take a verbose line, so Enabled refuses it even though the level
  // was set that low. Debug stays enabled because the ring takes it.
  EXPECT_FALSE(logger.Enabled(base::level::Verbose));
  EXPECT_TRUE(logger.Enabled(base::level::Debug));
  logger.Debug("ring only");
  EXPECT_EQ(core->Tail(0).size(), 1u);
  EXPECT_EQ(text, "");
}

TEST(LogbufEntry, JSONLeavesOutEmptyAttrs) {
  Entry e{7, 1772874303042, "warn", "m", {}};
  EXPECT_EQ(boost::json::serialize(EntryJSON(e)), R"({"seq":7,"at":1772874303042,"level":"warn","msg":"m"})");
  // Given as b, a and written as a, b: the attributes are kept sorted by key, so the JSON does not
  // depend on the order in which they were added.
  e.attrs = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(boost::json::serialize(EntryJSON(e)),
            R"({"seq":7,"at":1772874303042,"level":"warn","msg":"m","attrs":{"a":"1","b":"2"}})");
}

}  // namespace
}  // namespace orvo::logbuf
