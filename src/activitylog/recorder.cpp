/*
 * Turns bus events into activity rows and appends them to the store from one background task.
 * Start subscribes and hands the subscription to run, which pops one event at a time. write lets
 * CollectBatch pull in whatever else is waiting, then appends the rows together. When the
 * subscription overflows, the task empties the old queue and moves to a fresh subscription, since
 * the fired signal stays with the old one.
 */
#include "activitylog/recorder.h"

#include <chrono>

#include "events/names.h"
#include "store/library.h"
#include "store/store.h"

namespace orvo::activitylog {

namespace {

using namespace std::chrono_literals;

constexpr auto AppendLimit = 5s;
// The task sleeps until woken; the limit only bounds a wait nobody ends.
constexpr auto IdleWait = 1h;

// Rows worth a debug line of their own.
bool logged(std::string_view kind) {
  for (std::string_view k : {"scan.failed", "item.deleted", "scan.started", "scan.finished", "session.error",
                             "scan.cancelled", "scan.refreshed"})
    if (kind == k) return true;
  return kind.starts_with("task.") || kind.starts_with("library.");
}

}  // namespace

std::vector<store::ActivityRow> CollectBatch(const events::Event& first, events::Queue& queue,
                                             const LibraryTitle& libraryTitle) {
  std::vector<store::ActivityRow> rows;
  if (auto row = RowFor(first, libraryTitle)) rows.push_back(std::move(*row));
  // Counting starts at 1 because first is already taken, so at most 256 more events are popped. A
  // busy bus therefore can't keep one batch growing forever.
  for (std::size_t taken = 1; taken < BatchEvents; ++taken) {
    auto ev = queue.TryPop();
    if (!ev) break;
    if (auto row = RowFor(*ev, libraryTitle)) rows.push_back(std::move(*row));
  }
  return rows;
}

Recorder::Recorder(store::Store& st, base::Logger log, std::size_t buffer)
    : st_(st), log_(std::move(log)), buffer_(buffer) {}

// The loop in run watches ctx_ and no stop token, so the cancel has to come before the join. The
// task uses this object's members, so it must end before they are destroyed.
Recorder::~Recorder() {
  if (!task_.joinable()) return;
  ctx_.Cancel();
  task_.join();
}

void Recorder::Start(const base::Context& ctx, events::Bus& bus) {
  ctx_ = ctx.WithCancel();
  task_ = std::jthread([this, &bus, sub = subscribe(bus)]() mutable { run(ctx_, bus, std::move(sub)); });
}

events::Subscription Recorder::subscribe(events::Bus& bus) {
  return bus.SubscribeFuncOverflow(buffer_, events::Filter({events::kActivity, events::kSessionState}, Wanted),
                                   [this] { wake_.Notify(); });
}

void Recorder::run(const base::Context& ctx, events::Bus& bus, events::Subscription sub) {
  bool behind = false;  // the overflow signal fired: resubscribe once the queue is drained
  auto resubscribe = [&] {
    sub.Cancel();
    // Subscribing before the leftovers are written lets events published during those writes wait
    // in the new queue. The loop below then saves what reached the old queue before the cancel.
    events::Subscription fresh = subscribe(bus);
    while (auto ev = sub.Queue().TryPop()) write(ctx, *ev, sub.Queue());
    sub = std::move(fresh);
    behind = false;
  };
  while (!ctx.Done()) {
    // The behind flag gives one warning per overflow. Queued events are still written first, and
    // the switch waits until the queue is empty, which keeps rows in event order.
    if (!behind && sub.Overflow()->Fired()) {
      log_.Warn("activity log fell behind — alerts dropped", {{"buffer", buffer_}});
      behind = true;
      if (sub.Queue().size() == 0) resubscribe();
      continue;
    }
    if (auto ev = sub.Queue().TryPop()) {
      write(ctx, *ev, sub.Queue());
      if (behind && sub.Queue().size() == 0) resubscribe();
      continue;
    }
    wake_.Wait(ctx, IdleWait);
  }
  sub.Cancel();
}

void Recorder::write(const base::Context& ctx, const events::Event& first, events::Queue& queue) {
  auto rows = CollectBatch(first, queue, [&](int64_t id) { return libraryTitle(ctx, id); });
  if (rows.empty()) return;
  for (const auto& row : rows) {
    if (!logged(row.Kind)) continue;
    base::Group attrs{{"kind", row.Kind}};
    if (row.LibraryID > 0) attrs.push_back({"libraryId", base::Value(row.LibraryID)});
    if (row.ItemID > 0) attrs.push_back({"itemId", base::Value(row.ItemID)});
    if (!row.Detail.empty()) attrs.push_back({"detail", row.Detail});
    log_.Log(base::level::Debug, "Activity: " + row.Title, std::move(attrs));
  }
  // A batch that has started is written even while the server shuts down.
  if (auto r = st_.AppendActivities(ctx.WithoutCancel().WithTimeout(AppendLimit), rows); !r)
    log_.Error("activity log write failed", {{"rows", rows.size()}, base::Err(r.error())});
}

std::optional<std::string> Recorder::libraryTitle(const base::Context& ctx, int64_t libraryID) {
  auto lib = st_.LibraryByID(ctx, libraryID);
  if (!lib || !*lib) return std::nullopt;
  return (*lib)->Title;
}

}  // namespace orvo::activitylog
