// The activity recorder's rows a second beside AppendActivities called directly in batches of
// 257, and the monitor's byte accounting from 64 threads beside a bare atomic add.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "activitylog/recorder.h"
#include "db/open.h"
#include "store/activity.h"
#include "store/store.h"
#include "sysmon/monitor.h"

namespace {

using namespace orvo;
namespace json = boost::json;

constexpr int64_t Events = 100'000;
constexpr int64_t Burst = 1000;

// A fresh pair of databases in a temporary folder, removed afterwards.
struct Databases {
  Databases() {
    dir = std::filesystem::temp_directory_path() / ("orvo-ops-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto d = db::Open(dir / "orvo.db", dir / "stats.db");
    if (!d) throw std::runtime_error(d.error().Message());
    dbs = *d;
    st.emplace(dbs.catalogue, dbs.stats);
  }
  ~Databases() {
    st.reset();
    dbs.catalogue->Close();
    dbs.stats->Close();
    std::filesystem::remove_all(dir);
  }
  int64_t lastID() {
    int64_t id = 0;
    auto q = dbs.stats->Query(base::Context(), "SELECT COALESCE(MAX(id), 0) FROM activity_log");
    if (q) (void)q->One([&](const db::Row& r) { id = r.Int64(0); });
    return id;
  }

  std::filesystem::path dir;
  db::Databases dbs;
  std::optional<store::Store> st;
};

events::Data scanItem(int64_t n) {
  return events::MakeData(
      json::object{{"kind", "scan.item"}, {"title", "Item " + std::to_string(n)}, {"libraryId", 1}, {"itemId", n}});
}

// Bursts of 1000 events, each published once the recorder's backlog leaves room for it.
void BM_RecorderRows(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Databases d;
    events::Bus bus;
    base::Context ctx = base::Context().WithCancel();
    activitylog::Recorder rec(*d.st, base::Logger(base::NewStderrHandler({base::level::Warn, {}})));
    rec.Start(ctx, bus);
    std::vector<events::Data> payloads;
    for (int64_t n = 0; n < Events; ++n) payloads.push_back(scanItem(n));
    state.ResumeTiming();
    // The backlog is checked only when the next burst might not fit, and then at a slow pace,
    // so the bench's reads hardly compete with the recorder's writes.
    int64_t published = 0, written = 0;
    while (published < Events) {
      while (published - written > int64_t(activitylog::SubscriptionBuffer) - Burst) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        written = d.lastID();
      }
      for (int64_t i = 0; i < Burst; ++i, ++published) bus.Publish("activity", payloads[published]);
    }
    while (d.lastID() < Events) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ctx.Cancel();
  }
  state.counters["rows/s"] =
      benchmark::Counter(double(Events) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RecorderRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_AppendActivitiesDirect(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Databases d;
    std::vector<store::ActivityRow> batch;
    state.ResumeTiming();
    for (int64_t n = 0; n < Events;) {
      batch.clear();
      for (; n < Events && batch.size() < activitylog::BatchEvents; ++n)
        batch.push_back({0, 0, "scan.item", "info", "Scanning Item " + std::to_string(n), "", 1, n});
      if (auto r = d.st->AppendActivities(base::Context(), batch); !r) state.SkipWithError(r.error().Message().c_str());
    }
  }
  state.counters["rows/s"] =
      benchmark::Counter(double(Events) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AppendActivitiesDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

sysmon::Monitor& monitor() {
  static sysmon::Monitor m(base::Logger(base::NewStderrHandler({base::level::Warn, {}})), nullptr);
  return m;
}
std::atomic<int64_t> bare{0};

void BM_BareAtomicAdd(benchmark::State& state) {
  for (auto _ : state) bare.fetch_add(1500, std::memory_order_relaxed);
}
BENCHMARK(BM_BareAtomicAdd)->Threads(64)->UseRealTime();

void BM_AccountFor(benchmark::State& state) {
  for (auto _ : state) monitor().AccountFor("", 1500, true);
}
BENCHMARK(BM_AccountFor)->Threads(64)->UseRealTime();

// Each thread a stream of its own: the keyed path takes the key table's lock.
void BM_AccountForKeyed(benchmark::State& state) {
  std::string key = "s:" + std::to_string(state.thread_index());
  for (auto _ : state) monitor().AccountFor(key, 1500, true);
}
BENCHMARK(BM_AccountForKeyed)->Threads(64)->UseRealTime();

}  // namespace
