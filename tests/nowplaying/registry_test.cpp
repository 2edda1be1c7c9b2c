// The now-playing registry on an injected clock: report transitions, what later reports keep,
// the sweep of silent and long-paused entries, and wire ids.
#include "nowplaying/registry.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace orvo;
using namespace orvo::nowplaying;
using namespace std::chrono_literals;

namespace {

// The function from fn() keeps a pointer to this Clock, so moving t is seen at once by a registry
// already built. The Clock must outlive that registry and stay at its address: each test declares
// it first, so it is destroyed last.
struct Clock {
  Time t = Time(std::chrono::seconds(1700000000));
  std::function<Time()> fn() {
    return [this] { return t; };
  }
};

// User and device are fixed, so entries differ in ID() only by item. The position is no part of
// the ID: entry(0).ID() finds what entry(5000) reported.
Entry entry(int64_t timeMs, int64_t item = 7) {
  Entry e;
  e.UserID = "u1";
  e.DeviceID = "tv";
  e.ItemID = item;
  e.TimeMs = timeMs;
  e.DurationMs = 100000;
  return e;
}

TEST(Registry, TransitionsOfReports) {
  Clock clock;
  Registry reg(clock.fn());
  // An empty kind means no transition, and prev is the position of the report before, or 0 without
  // an entry. "ended" at 5000 gives "stop" with prev 4000 and removes the entry, so the "stopped"
  // after it gives "" and 0, and "paused" at 100 counts as a new "play".
  struct Step {
    std::string state;
    int64_t timeMs;
    std::string kind;
    int64_t prev;
  } steps[] = {
      {"playing", 1000, "play", 0}, {"playing", 2000, "", 1000},       {"paused", 3000, "pause", 2000},
      {"paused", 3000, "", 3000},   {"playing", 4000, "resume", 3000}, {"ended", 5000, "stop", 4000},
      {"stopped", 6000, "", 0},     {"paused", 100, "play", 0},
  };
  Time pausedAt{};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.state + " at " + std::to_string(s.timeMs));
    // Each step gets its own time, or a PausedAt stamped anew would look the same as one that was
    // kept.
    clock.t += 1s;
    auto t = reg.Report(entry(s.timeMs), s.state);
    EXPECT_EQ(t.Kind, s.kind);
    EXPECT_EQ(t.PrevTimeMs, s.prev);
    auto got = reg.Get(entry(0).ID());
    if (s.state == "stopped" || s.state == "ended") {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->State, s.state);
    EXPECT_EQ(got->UpdatedAt, clock.t);
    // A first report may already be "paused": its kind is "play", yet the pause begins there too.
    if (s.kind == "pause" || (s.kind == "play" && s.state == "paused")) pausedAt = clock.t;
    // A repeated "paused" keeps the time the pause began.
    EXPECT_EQ(got->PausedAt, s.state == "paused" ? pausedAt : Time{});
  }
}

TEST(Registry, LaterReportsKeepWhatTheyLeaveOut) {
  Clock clock;
  Registry reg(clock.fn());
  Entry first = entry(1000);
  first.SessionID = "s1";
  first.PartID = 3;
  first.PlayerProduct = "Orvo TV";
  first.PlayerName = "Living room";
  first.PlayerPlatform = "tvOS";
  first.PlayerVersion = "2.1";
  first.Connection = "local";
  first.AudioStreamIndex = 1;
  first.RemoteAddr = "192.168.1.5";
  first.Lan = true;
  reg.Report(first, "playing");
  Time started = clock.t;

  clock.t += 10s;
  Entry bare = entry(2000);
  bare.RemoteAddr = "10.0.0.9";
  // -1 is a value the report gives, so it is stored, while the audio index left unset here keeps
  // its 1.
  bare.SubtitleStreamIndex = -1;
  reg.Report(bare, "playing");
  auto kept = reg.Get(first.ID());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->SessionID, "s1");
  EXPECT_EQ(kept->PartID, 3);
  EXPECT_EQ(kept->PlayerName, "Living room");
  EXPECT_EQ(kept->PlayerVersion, "2.1");
  EXPECT_EQ(kept->Connection, "local");
  EXPECT_EQ(kept->AudioStreamIndex, 1);
  EXPECT_EQ(kept->SubtitleStreamIndex, -1);
  EXPECT_EQ(kept->StartedAt, started);
  // Position, address and LAN class always come from the report.
  EXPECT_EQ(kept->TimeMs, 2000);
  EXPECT_EQ(kept->RemoteAddr, "10.0.0.9");
  EXPECT_FALSE(kept->Lan);

  // A new product replaces all four player fields.
  Entry other = entry(3000);
  other.PlayerProduct = "Orvo Web";
  reg.Report(other, "playing");
  kept = reg.Get(first.ID());
  EXPECT_EQ(kept->PlayerProduct, "Orvo Web");
  EXPECT_EQ(kept->PlayerName, "");
  EXPECT_EQ(kept->PlayerVersion, "");

  reg.DropSession("");
  EXPECT_EQ(reg.Get(first.ID())->SessionID, "s1");
  reg.DropSession("s1");
  EXPECT_EQ(reg.Get(first.ID())->SessionID, "");
}

TEST(Registry, SweepExpiresSilentAndLongPausedEntries) {
  Clock clock;
  Registry reg(clock.fn());
  std::chrono::milliseconds limit = 5min;
  // Reads limit through a reference, so the rounds below change it without a new registry.
  reg.PausedLimit = [&] { return limit; };
  std::vector<Entry> expired, stopped;
  reg.OnExpire = [&](const Entry& e) {
    expired.push_back(e);
    reg.List();  // hooks run outside the lock
  };
  reg.OnPausedStop = [&](const Entry& e) { stopped.push_back(e); };

  Time start = clock.t;
  reg.Report(entry(0, 1), "playing");  // will be 46 s silent
  clock.t = start + 2s;
  reg.Report(entry(0, 2), "playing");  // 44 s silent
  // Item 1 is now 46 s silent and item 2 only 44 s, which puts the silent limit between the two.
  reg.Sweep(start + 46s);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].ItemID, 1);
  EXPECT_EQ(reg.List().size(), 1u);

  // Paused for 6 minutes while reporting every 10 s: stopped under a 5-minute limit only.
  for (int64_t l : {0, 5}) {
    SCOPED_TRACE("limit " + std::to_string(l));
    // A limit of 0 turns the paused stop off.
    limit = std::chrono::minutes(l);
    stopped.clear();
    clock.t = start + 1h * (l + 1);
    Time pauseStart = clock.t;
    int64_t item = 10 + l;
    reg.Report(entry(0, item), "paused");
    // The last report comes at 5 min 50 s and the sweep at 6 min, so the entry is 10 s silent and
    // only its pause can end it.
    for (; clock.t < pauseStart + 6min; clock.t += 10s) reg.Report(entry(0, item), "paused");
    reg.Sweep(clock.t);
    // In the second round item 10 of the first is still listed, hours silent and paused; a count
    // of 1 holds only if it does not reach OnPausedStop as well.
    EXPECT_EQ(stopped.size(), l == 0 ? 0u : 1u);
    EXPECT_EQ(reg.Get(entry(0, item).ID()).has_value(), l == 0);
  }
}

TEST(Registry, ListOrderAndWireIDs) {
  Clock clock;
  Registry reg(clock.fn());
  for (int64_t item : {5, 3, 9}) {
    clock.t += 1s;
    reg.Report(entry(0, item), "playing");
  }
  std::vector<int64_t> order;
  for (const auto& e : reg.List()) order.push_back(e.ItemID);
  EXPECT_EQ(order, (std::vector<int64_t>{5, 3, 9}));

  Entry e = entry(0, 42);
  // The length is needed because the string holds NUL bytes: 2 + 1 + 2 + 1 + 2 = 8. The literal is
  // split before 42, since "\042" would be read as one octal escape.
  EXPECT_EQ(e.ID(), std::string("u1\0tv\0"
                                "42",
                                8));
  EXPECT_EQ(ParseWireID(e.WireID()), e.ID());
  EXPECT_EQ(e.WireID().find('='), std::string::npos);
  // Eight bytes in padded base64 end in one "=", and even that correct padding is refused.
  EXPECT_FALSE(ParseWireID(e.WireID() + "="));
  // Four characters need no padding, so it is "+" and "/" that are refused, which the URL-safe
  // alphabet lacks.
  EXPECT_FALSE(ParseWireID("a+b/"));
}

// The sweeper ends as soon as its context does, long before its next sweep would be due, and
// sweeps nothing at its start: a silent entry is still there when it has ended.
TEST(Registry, RunStopsWithItsContext) {
  Clock clock;
  Registry reg(clock.fn());
  int expired = 0;
  reg.OnExpire = [&](const Entry&) { ++expired; };
  reg.Report(entry(1000), "playing");
  // Makes the entry overdue, so a sweep at the start of Run would expire it and be counted.
  clock.t += SilentLimit + 1s;
  auto ctx = base::Context().WithCancel();
  auto started = std::chrono::steady_clock::now();
  auto run = std::async(std::launch::async, [&] { reg.Run(ctx); });
  // May come before or after the other thread enters Run; it has to end either way.
  ctx.Cancel();
  auto status = run.wait_for(SweepInterval / 2);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_EQ(status, std::future_status::ready) << "still running " << took.count() << " ms after its context ended";
  // The plain int is read only once the future is ready, when the sweeper's thread no longer
  // touches it.
  EXPECT_EQ(expired, 0);
  EXPECT_TRUE(reg.Get(entry(0).ID()));
}

}  // namespace
