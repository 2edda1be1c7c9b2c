#include "events/bus.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <thread>

#include "base/text.h"
#include "base/wake.h"

namespace orvo::events {
namespace {

using namespace std::chrono_literals;

std::string typeOf(const EventPtr& ev) { return ev ? ev->type : "<none>"; }

TEST(EventsBus, StampsGivenTimeInUTCOrNow) {
  Bus bus;
  auto sub = bus.Subscribe();
  bus.PublishAt("status", 1772874303042, MakeData(boost::json::object{{"a", 1}}));
  int64_t before = base::NowMs();
  bus.Publish("task");
  int64_t after = base::NowMs();

  auto first = sub.Queue().TryPop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at, "2026-03-07T09:05:03.042Z");
  EXPECT_FALSE(first->snapshot);
  EXPECT_EQ(first->data->as_object().at("a").as_int64(), 1);

  auto second = sub.Queue().TryPop();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->data);
  EXPECT_GE(second->at, base::FormatRFC3339Millis(before));
  EXPECT_LE(second->at, base::FormatRFC3339Millis(after));
}

TEST(EventsBus, FullQueueLosesEventsAndSignalsOnce) {
  Bus bus;
  int notified = 0;
  auto sub = bus.SubscribeFuncOverflow(2, {}, [&] { ++notified; });
  ASSERT_NE(sub.Overflow(), nullptr);
  for (const char* t : {"a", "b", "c"}) bus.Publish(t);
  EXPECT_TRUE(sub.Overflow()->Fired());
  EXPECT_EQ(notified, 3);  // two events and the overflow
  bus.Publish("d");
  EXPECT_EQ(notified, 3);  // lost silently: the signal fires once

  EXPECT_EQ(typeOf(sub.Queue().TryPop()), "a");
  EXPECT_EQ(typeOf(sub.Queue().TryPop()), "b");
  EXPECT_EQ(sub.Queue().TryPop(), nullptr);
  // After the overflow every event that finds room still arrives.
  bus.Publish("e");
  EXPECT_EQ(typeOf(sub.Queue().TryPop()), "e");
}

TEST(EventsBus, SlowSubscriberDoesNotAffectOthers) {
  Bus bus;
  auto slow = bus.SubscribeFuncN(1, {});
  auto fast = bus.Subscribe();
  for (int i = 0; i < 10; ++i) bus.Publish("x" + std::to_string(i));
  EXPECT_EQ(slow.Queue().size(), 1u);
  EXPECT_EQ(slow.Overflow(), nullptr);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(typeOf(fast.Queue().TryPop()), "x" + std::to_string(i));
}

TEST(EventsBus, CancelStopsDeliveryButKeepsQueue) {
  Bus bus;
  auto sub = bus.Subscribe();
  bus.Publish("before");
  sub.Cancel();
  sub.Cancel();  // again: nothing
  bus.Publish("after");
  EXPECT_EQ(typeOf(sub.Queue().TryPop()), "before");
  EXPECT_EQ(sub.Queue().TryPop(), nullptr);
}

TEST(EventsBus, DestroyedSubscriptionUnsubscribes) {
  Bus bus;
  int notified = 0;
  {
    auto sub = bus.Subscribe([&] { ++notified; });
    bus.Publish("a");
  }
  bus.Publish("b");
  EXPECT_EQ(notified, 1);
}

TEST(EventsBus, SubscriptionMayOutliveBus) {
  Subscription sub;
  {
    Bus bus;
    sub = bus.Subscribe();
    bus.Publish("last");
  }
  sub.Cancel();
  EXPECT_EQ(typeOf(sub.Queue().TryPop()), "last");
}

TEST(EventsBus, PredicateFiltersPerSubscriber) {
  Bus bus;
  auto onlyPrefs = bus.SubscribeFunc([](const Event& ev) { return ev.type == "prefs.changed"; });
  auto all = bus.Subscribe();
  bus.Publish("log");
  bus.Publish("prefs.changed");
  EXPECT_EQ(typeOf(onlyPrefs.Queue().TryPop()), "prefs.changed");
  EXPECT_EQ(onlyPrefs.Queue().TryPop(), nullptr);
  EXPECT_EQ(typeOf(all.Queue().TryPop()), "log");
  EXPECT_EQ(typeOf(all.Queue().TryPop()), "prefs.changed");
}

// Capacity 0 is a hand-over: an event arrives only while the consumer waits in pop().
TEST(EventsBus, ZeroCapacityDeliversOnlyToAWaitingConsumer) {
  Bus bus;
  auto sub = bus.SubscribeFuncOverflow(0, {});
  bus.Publish("nobody-waits");
  EXPECT_TRUE(sub.Overflow()->Fired());
  EXPECT_EQ(sub.Queue().TryPop(), nullptr);

  base::Context ctx = base::Context().WithTimeout(30s);
  EventPtr got;
  std::atomic<bool> done{false};
  std::jthread consumer([&] {
    got = sub.Queue().Pop(ctx);
    done = true;
  });
  // Events published before the consumer waits are lost; keep publishing until one lands.
  for (int i = 0; !done && i < 3000; ++i) {
    bus.Publish("handed-over");
    std::this_thread::sleep_for(5ms);
  }
  consumer.join();
  EXPECT_EQ(typeOf(got), "handed-over");
  EXPECT_EQ(sub.Queue().TryPop(), nullptr);  // never more than one held
}

TEST(EventsBus, PopEndsWithContext) {
  Bus bus;
  auto sub = bus.Subscribe();
  base::Context ctx = base::Context().WithCancel();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_EQ(sub.Queue().Pop(ctx), nullptr);
}

TEST(EventsBus, OrderKeptPerSubscriber) {
  Bus bus;
  auto a = bus.SubscribeFuncN(1000, {});
  auto b = bus.SubscribeFuncN(1000, {});
  std::jthread publisher([&] {
    for (int i = 0; i < 500; ++i) bus.Publish(std::to_string(i));
  });
  publisher.join();
  for (auto* s : {&a, &b}) {
    for (int i = 0; i < 500; ++i) EXPECT_EQ(typeOf(s->Queue().TryPop()), std::to_string(i));
  }
}

// The queue takes room as events arrive: growing while its oldest events sit in the middle of
// the ring keeps their order, and it stops at its capacity.
TEST(EventsBus, QueueGrowsInOrderUpToItsCapacity) {
  Bus bus;
  auto sub = bus.SubscribeFuncN(5, {});
  for (const char* t : {"a", "b", "c"}) bus.Publish(t);
  EXPECT_EQ(typeOf(sub.Queue().TryPop()), "a");
  EXPECT_EQ(typeOf(sub.Queue().TryPop()), "b");
  for (const char* t : {"d", "e", "f", "g", "h"}) bus.Publish(t);  // "h" finds no room
  EXPECT_EQ(sub.Queue().size(), 5u);
  for (const char* t : {"c", "d", "e", "f", "g"}) EXPECT_EQ(typeOf(sub.Queue().TryPop()), t);
  EXPECT_EQ(sub.Queue().TryPop(), nullptr);
}

// A loop waits on its queue, its overflow signal, a timer and cancellation through one Wake.
TEST(EventsBus, LoopWaitsOnQueueAndOtherSources) {
  Bus bus;
  base::Wake wake;
  auto sub = bus.SubscribeFuncOverflow(4, {}, [&] { wake.Notify(); });
  base::Context ctx = base::Context().WithCancel();
  std::vector<std::string> seen;
  std::jthread loop([&] {
    while (!ctx.Done()) {
      while (auto ev = sub.Queue().TryPop()) seen.push_back(ev->type);
      if (seen.size() >= 2) return;
      wake.Wait(ctx, 10s);
    }
  });
  bus.Publish("one");
  bus.Publish("two");
  loop.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
}

TEST(EventsEvent, JSONFrame) {
  Event ev{"status", "2026-03-07T09:05:03.042Z", false, nullptr};
  EXPECT_EQ(EventJSON(ev), R"({"type":"status","at":"2026-03-07T09:05:03.042Z"})");
  ev.snapshot = true;
  ev.data = MakeData(boost::json::object{{"n", 1.5}});
  EXPECT_EQ(EventJSON(ev), R"({"type":"status","at":"2026-03-07T09:05:03.042Z","snapshot":true,"data":{"n":1.5}})");
}

}  // namespace
}  // namespace orvo::events
