#include "events/bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/text.h"
#include "base/wake.h"
#include "blocking_call.h"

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

// A subscriber's list of types is what the bus can answer Wants from: a publisher learns that
// nobody takes a type without running any predicate, and each subscriber still gets exactly the
// events of its types that its predicate accepts.
TEST(EventsBus, TypeListsDecideDeliveryAndWhatIsWanted) {
  Bus bus;
  EXPECT_FALSE(bus.Wants("log"));
  int asked = 0;
  auto prefs = bus.SubscribeFunc(Filter({"prefs.changed", "activity"}, [&](const Event& ev) {
    ++asked;
    return ev.data != nullptr;
  }));
  auto watch = bus.SubscribeFunc(Filter({"prefs.changed"}));
  EXPECT_FALSE(bus.Wants("log"));
  EXPECT_TRUE(bus.Wants("prefs.changed"));
  EXPECT_TRUE(bus.Wants("activity"));

  bus.Publish("log", MakeData(boost::json::object{}));
  bus.Publish("activity");
  bus.Publish("prefs.changed", MakeData(boost::json::object{}));
  EXPECT_EQ(asked, 2);  // never for "log"
  EXPECT_EQ(typeOf(prefs.Queue().TryPop()), "prefs.changed");
  EXPECT_EQ(prefs.Queue().TryPop(), nullptr);
  EXPECT_EQ(typeOf(watch.Queue().TryPop()), "prefs.changed");
  EXPECT_EQ(watch.Queue().TryPop(), nullptr);

  {
    // A subscriber without a list may take anything, whatever its predicate would say.
    auto any = bus.SubscribeFunc([](const Event&) { return false; });
    EXPECT_TRUE(bus.Wants("log"));
  }
  EXPECT_FALSE(bus.Wants("log"));
  auto logs = bus.SubscribeFunc(Filter({"log"}));
  EXPECT_TRUE(bus.Wants("log"));
  logs.Cancel();
  EXPECT_FALSE(bus.Wants("log"));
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
  std::optional<EventPtr> got;
  orvo::testing::BlockingCall pop([&] { got = sub.Queue().Pop(ctx); });
  EXPECT_TRUE(pop.WaitsInside(sub.Queue())) << "pop on an empty queue never waited";
  ctx.Cancel();
  if (!pop.Returned()) {
    ADD_FAILURE() << "pop still waits 20 s after its context ended";
    bus.Publish("release");  // lets the pop go before the queue does
    ASSERT_TRUE(pop.Returned(60s));
    return;
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(typeOf(*got), "<none>");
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

// A loop waits on its queue, its overflow signal, a timer and cancellation through one Wake;
// each source alone wakes it. Only the first wait has a timer, so a lost wake shows as a loop
// that never comes round.
TEST(EventsBus, LoopWaitsOnQueueAndOtherSources) {
  Bus bus;
  base::Wake wake;
  auto sub = bus.SubscribeFuncOverflow(1, {}, [&] { wake.Notify(); });
  base::Context ctx = base::Context().WithCancel();
  std::atomic<bool> drain{true};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;  // what each round of the loop found, one line a round
  auto note = [&](std::string what) {
    {
      std::lock_guard lock(mu);
      seen.push_back(std::move(what));
    }
    cv.notify_all();
  };
  std::jthread loop([&] {
    base::Context::Clock::duration timeout = 20ms;
    for (bool overflowed = false;;) {
      bool woke = wake.Wait(ctx, timeout);
      timeout = 24h;
      if (ctx.Done()) return note("cancelled");
      std::string round;
      auto found = [&round](const std::string& what) { round += (round.empty() ? "" : " ") + what; };
      if (!woke) found("timer");
      if (drain) {
        while (auto ev = sub.Queue().TryPop()) found(ev->type);
      } else {
        found("holds " + std::to_string(sub.Queue().size()));
      }
      if (!overflowed && sub.Overflow()->Fired()) {
        overflowed = true;
        found("overflow");
      }
      note(round);  // last: the loop waits again right after
    }
  });
  struct CancelOnExit {
    base::Context& ctx;
    ~CancelOnExit() { ctx.Cancel(); }
  } stopLoop{ctx};  // a failed step still lets the loop end
  auto expectSeen = [&](const std::vector<std::string>& want) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return seen.size() >= want.size(); });
    EXPECT_EQ(seen, want) << "the loop's rounds, waited for up to 20 s";
  };

  expectSeen({"timer"});
  bus.Publish("one");
  expectSeen({"timer", "one"});
  drain = false;
  bus.Publish("two");  // fills the queue
  expectSeen({"timer", "one", "holds 1"});
  bus.Publish("three");  // lost: only the overflow signal wakes the loop
  expectSeen({"timer", "one", "holds 1", "holds 1 overflow"});
  ctx.Cancel();
  expectSeen({"timer", "one", "holds 1", "holds 1 overflow", "cancelled"});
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
