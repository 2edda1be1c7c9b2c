// Publishing to 20 subscribers: drained by a consumer, and all of them full (slow consumers,
// whose lost events must cost no more than delivered ones).
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "events/bus.h"

namespace {

using namespace orvo;

constexpr int subscriberCount = 20;

// Each subscriber's consumer blocks waiting for events, as background loops do.
void BM_Publish20Drained(benchmark::State& state) {
  events::Bus bus;
  base::Context ctx = base::Context().WithCancel();
  std::vector<events::Subscription> subs;
  std::vector<std::jthread> consumers;
  for (int i = 0; i < subscriberCount; ++i) {
    subs.push_back(bus.SubscribeFuncN(1024, [](const events::Event& ev) { return ev.type != "never"; }));
  }
  for (auto& s : subs) {
    consumers.emplace_back([&ctx, &q = s.Queue()] {
      while (q.Pop(ctx)) {
      }
    });
  }
  for (auto _ : state) bus.Publish("session.progress");
  ctx.Cancel();
  consumers.clear();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Publish20Drained);

void BM_Publish20Full(benchmark::State& state) {
  events::Bus bus;
  std::vector<events::Subscription> subs;
  for (int i = 0; i < subscriberCount; ++i) subs.push_back(bus.SubscribeFuncOverflow(16, {}));
  for (int i = 0; i < 16; ++i) bus.Publish("fill");
  for (auto _ : state) bus.Publish("session.progress");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Publish20Full);

void BM_PublishRefusedByPredicates(benchmark::State& state) {
  events::Bus bus;
  std::vector<events::Subscription> subs;
  for (int i = 0; i < subscriberCount; ++i) {
    subs.push_back(bus.SubscribeFuncN(16, [](const events::Event& ev) { return ev.type == "prefs.changed"; }));
  }
  for (auto _ : state) bus.Publish("log");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishRefusedByPredicates);

}  // namespace
