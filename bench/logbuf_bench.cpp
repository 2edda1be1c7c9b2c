// Logging throughput to the component files and the ring with the bus subscribed, the cost of a
// call whose level no destination takes, and the line formatter alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "events/bus.h"
#include "logbuf/core.h"
#include "logbuf/handler.h"
#include "logbuf/level.h"
#include "logbuf/line.h"

namespace {

using namespace orvo;
namespace fs = std::filesystem;

// A log core over a temporary folder with a process logger whose standard error is discarded.
struct Setup {
  fs::path dir = fs::temp_directory_path() / ("bench-logbuf-" + std::to_string(::getpid()));
  std::shared_ptr<logbuf::Core> core;
  base::Logger logger{nullptr};

  Setup() {
    fs::create_directories(dir);
    core = std::make_shared<logbuf::Core>(dir.string(), [] { return std::vector<std::string>{"bench banner"}; });
    auto inner = base::NewTextHandler([](std::string_view) {}, {base::level::Info, logbuf::ReplaceLevel});
    logger = base::Logger(logbuf::NewHandler(inner, core));
  }
  ~Setup() {
    core->Close();
    fs::remove_all(dir);
  }
};

// Argument 0: files and ring only; 1: also published to a subscriber whose consumer blocks
// waiting for events, as the events WebSocket does.
void BM_LogToFilesRingAndBus(benchmark::State& state) {
  Setup s;
  auto bus = std::make_shared<events::Bus>();
  auto sub = bus->SubscribeFuncOverflow(2048, [](const events::Event& ev) { return ev.type == "log"; });
  if (state.range(0) == 1) s.core->AttachBus(bus);
  base::Context ctx = base::Context().WithCancel();
  std::thread consumer([&] {
    while (sub.Queue().Pop(ctx)) {
    }
  });
  auto scanner = s.logger.With({base::Attr("component", "scanner")});
  int64_t n = 0;
  for (auto _ : state) {
    scanner.Info("Probe finished",
                 {base::Attr("path", "/media/films/Some Film (2019)/Some Film.mkv"), base::Attr("streams", 3),
                  base::Attr("took", std::chrono::milliseconds(++n % 900))});
  }
  ctx.Cancel();
  consumer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogToFilesRingAndBus)->Arg(0)->Arg(1);

void BM_LogFilteredOut(benchmark::State& state) {
  Setup s;
  s.core->SetLevel(base::level::Info);
  for (auto _ : state) s.logger.Debug("not wanted", {base::Attr("n", 1)});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogFilteredOut);

void BM_AppendLine(benchmark::State& state) {
  std::string buf;
  base::LogRecord r{std::chrono::system_clock::now(),
                    base::level::Warn,
                    "Probe failed",
                    {base::Attr("path", "/media/a b.mkv"), base::Attr("err", "EOF")}};
  for (auto _ : state) {
    buf.clear();
    logbuf::AppendLine(buf, r.time, "scanner", r.level, "1a", r.message, {}, "", &r);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendLine);

}  // namespace
