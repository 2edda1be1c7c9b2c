#include "sysmon/monitor.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json.h"
#include "capture_log.h"
#include "temp_dir.h"

namespace orvo::sysmon {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class MonitorTest : public ::testing::Test {
 protected:
  // A monitor on the test's clock whose gauges read an empty proc folder.
  std::unique_ptr<Monitor> monitor(events::Bus* bus) {
    MonitorOptions opts;
    opts.nowMs = [this] { return clock_.load(); };
    opts.procRoot = emptyProc_.path().string();
    return std::make_unique<Monitor>(log_, bus, opts);
  }
  std::vector<json::object> samples(events::Subscription& sub) {
    std::vector<json::object> out;
    while (auto ev = sub.Queue().TryPop()) {
      EXPECT_EQ(ev->type, "metrics.sample");
      out.push_back(ev->data->as_object());
    }
    return out;
  }

  std::atomic<int64_t> clock_{1'700'000'000'000};
  testing::TempDir emptyProc_;
  std::shared_ptr<testing::CaptureLog> capture_ = std::make_shared<testing::CaptureLog>();
  base::Logger log_{capture_};
};

TEST_F(MonitorTest, SplitsBytesIntoLanAndWanAndResetsThemEverySample) {
  events::Bus bus;
  auto sub = bus.SubscribeFuncN(100, {});
  auto m = monitor(&bus);
  m->AccountFor("", 100, true);
  m->AccountFor("s:1", 50, true);
  m->AccountFor("p:u:2", 7, false);
  m->AccountFor("s:1", 0, true);
  m->AccountFor("s:1", -9, false);
  m->Tick();
  clock_ += 1000;
  m->Tick();
  auto got = samples(sub);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(base::WriteJSON(got[0]["bandwidth"]), R"({"at":1700000000000,"lanBps":150,"wanBps":7})");
  EXPECT_EQ(base::WriteJSON(got[1]["bandwidth"]), R"({"at":1700000001000,"lanBps":0,"wanBps":0})");
  clock_ += 1000;
  EXPECT_EQ(m->RateFor("s:1"), 10);  // 50 bytes two seconds ago over five seconds
  EXPECT_EQ(m->RateFor(""), 0);
}

TEST_F(MonitorTest, CarriesALoadSampleOnTheFirstAndEveryFifthTick) {
  events::Bus bus;
  auto sub = bus.SubscribeFuncN(100, {});
  auto m = monitor(&bus);
  for (int i = 0; i < 11; ++i) m->Tick();
  auto got = samples(sub);
  ASSERT_EQ(got.size(), 11u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i].contains("bandwidth")) << i;
    EXPECT_EQ(got[i].contains("system"), i % 5 == 0) << i;
  }
}

TEST_F(MonitorTest, WritesUnreadableGaugesAsNull) {
  events::Bus bus;
  auto sub = bus.SubscribeFuncN(10, {});
  auto m = monitor(&bus);
  EXPECT_EQ(capture_->starting("sysmon: no process handle — process gauges disabled").size(), 1u);
  m->Tick();
  auto got = samples(sub);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(base::WriteJSON(got[0]["system"]),
            R"({"at":1700000000000,"cpuProc":null,"cpuHost":null,"memProc":null,"memHost":null,"memTotalBytes":null})");
  SysSample partial{5, 12.5, -1, -0.5, 0, 0};
  EXPECT_EQ(base::WriteJSON(partial.Wire()),
            R"({"at":5,"cpuProc":12.5,"cpuHost":null,"memProc":null,"memHost":0,"memTotalBytes":0})");
}

TEST_F(MonitorTest, ReadsTheHostsOwnGauges) {
  Monitor m(log_, nullptr);
  EXPECT_TRUE(capture_->records().empty());
  m.Tick();                             // primes CPU readings: only memory is known yet
  std::vector<char> burn(64 << 20, 1);  // resident memory and some CPU time
  for (int i = 0; i < 5; ++i) m.Tick();
  auto sys = m.SnapshotSystem(1h);
  ASSERT_EQ(sys.size(), 2u);
  for (const auto& s : sys) {
    EXPECT_GT(s.MemTotal, 0);
    EXPECT_GT(s.MemHost, 0);
    EXPECT_LE(s.MemHost, 100);
    EXPECT_GT(s.MemProc, 0);
  }
  EXPECT_EQ(sys[0].CPUHost, -1);
  EXPECT_EQ(sys[0].CPUProc, -1);
  EXPECT_GE(sys[1].CPUProc, 0);
  EXPECT_GE(burn[burn.size() - 1], 1);
}

TEST_F(MonitorTest, KeepsBoundedRingsAndSnapshotsBySpan) {
  auto m = monitor(nullptr);
  for (int i = 0; i < 3700; ++i) {
    m->Tick();
    clock_ += 1000;
  }
  // The newest samples were taken at now-1 s back to now-600 s (bandwidth) and, every fifth
  // second, back to now-3600 s (load).
  auto bw = m->SnapshotBandwidth(1h);
  ASSERT_EQ(bw.size(), BandwidthRing);
  EXPECT_LT(bw.front().At, bw.back().At);
  EXPECT_EQ(bw.back().At, clock_ - 1000);
  EXPECT_EQ(m->SnapshotSystem(2h).size(), SystemRing);
  EXPECT_EQ(m->SnapshotBandwidth(10s).size(), 9u);  // 1 s .. 9 s before now; 10 s is not after the cutoff
  EXPECT_EQ(m->SnapshotSystem(10s).size(), 1u);
  EXPECT_TRUE(m->SnapshotBandwidth(0ms).empty());
}

TEST_F(MonitorTest, EvictsIdleKeysOnEverySixtiethTick) {
  auto m = monitor(nullptr);
  m->AccountFor("s:idle", 500, false);
  clock_ += 61'000;
  m->AccountFor("s:idle", 0, false);  // does not refresh the key
  m->Tick();                          // tick 0 evicts
  m->AccountFor("s:other", 1, false);
  // The slot of the old second would count again after 12 s if the key had survived.
  clock_ -= 61'000 - 2000;
  EXPECT_EQ(m->RateFor("s:idle"), 0);
}

}  // namespace
}  // namespace orvo::sysmon
