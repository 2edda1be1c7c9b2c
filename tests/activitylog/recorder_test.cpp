/*
 * Tests the activity recorder end to end: events go onto a bus, the recorder's task turns them
 * into rows, and the tests poll the store for the outcome. GateLog sits in the recorder's logger
 * and can stop the task in the middle of a batch, which makes batch boundaries and queue overflow
 * predictable. The gated tests keep one order: close the gate, publish an event, wait until the
 * task is held, publish more, then open.
 */
#include "activitylog/recorder.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../store/store_fixture.h"
#include "capture_log.h"
#include "eventually.h"
#include "store/activity.h"
#include "store/library.h"

namespace orvo::activitylog {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Captures every record; while closed, a debug "Activity:" line holds the recorder's task
// inside its batch, so the test can fill the queue behind it.
class GateLog : public base::LogHandler {
 public:
  explicit GateLog(std::shared_ptr<testing::CaptureLog> capture) : capture_(std::move(capture)) {}
  bool Enabled(int) const override { return true; }
  void Handle(const base::LogRecord& r) override {
    capture_->Handle(r);
    // Lines with other beginnings, such as the overflow warning and the write error, pass without
    // blocking. The record is captured first, so a test can see a line whose task is still held.
    if (!r.message.starts_with("Activity: ")) return;
    std::unique_lock lock(mu_);
    // Set on every matching line, even with the gate open, when the wait below returns at once.
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  std::shared_ptr<base::LogHandler> WithAttrs(const std::vector<base::Attr>&) const override { return nullptr; }
  std::shared_ptr<base::LogHandler> WithGroup(std::string_view) const override { return nullptr; }

  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
    // Clears what earlier lines left behind, so waitHeld reports only a line logged after the gate
    // closed.
    held_ = false;
  }
  void waitHeld() {
    std::unique_lock lock(mu_);
    // A failed ASSERT returns from this helper only; the calling test carries on with the failure
    // recorded.
    ASSERT_TRUE(cv_.wait_for(lock, 60s, [&] { return held_; }));
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<testing::CaptureLog> capture_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  bool held_ = false;
};

class RecorderTest : public store::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    gate_ = std::make_shared<GateLog>(capture_);
  }

  std::unique_ptr<Recorder> start(std::size_t buffer = SubscriptionBuffer) {
    // Tests hold the recorder in a local variable, so it is destroyed before the fixture's bus and
    // context that it uses.
    auto rec = std::make_unique<Recorder>(*store_, base::Logger(gate_), buffer);
    rec->Start(runCtx_, bus_);
    return rec;
  }
  void publish(json::object data) { bus_.Publish("activity", events::MakeData(std::move(data))); }
  void task(std::string kind, std::string title) { publish({{"kind", kind}, {"title", title}}); }

  std::vector<store::ActivityRow> rows() {
    // The limit is far above what any test here writes, so one page holds every row.
    auto page = store_->ListActivities(ctx_, 0, 100000);
    EXPECT_TRUE(page) << page.error().Message();
    auto out = page ? page->Rows : std::vector<store::ActivityRow>{};
    std::reverse(out.begin(), out.end());  // oldest first
    return out;
  }
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (const auto& r : rows()) out.push_back(r.Title);
    return out;
  }

  std::shared_ptr<testing::CaptureLog> capture_ = std::make_shared<testing::CaptureLog>();
  std::shared_ptr<GateLog> gate_;
  base::Context runCtx_ = base::Context().WithCancel();
  events::Bus bus_;
};

TEST_F(RecorderTest, WritesRowsWithEventTimesAndLibraryNamesFromTheStore) {
  store::CreateLibraryParams p;
  p.Type = "movie";
  p.Title = "Films";
  p.Locations = {"/media/films"};
  auto lib = store_->CreateLibrary(ctx_, p);
  ASSERT_TRUE(lib) << lib.error().Message();

  auto rec = start();
  // A fixed publish time lets the test check that the row takes the event's time and not the time
  // of writing.
  bus_.PublishAt("activity", 1772874303042,
                 events::MakeData(json::object{{"kind", "scan.started"}, {"libraryId", lib->ID}}));
  // This event and the queued scan should leave no row. The error event goes out last, so finding
  // it at index 1 shows that neither of them did.
  bus_.Publish("session.state", events::MakeData(json::object{{"state", "playing"}, {"itemId", 1}}));
  bus_.Publish("activity", events::MakeData(json::object{{"kind", "scan.queued"}, {"libraryId", lib->ID}}));
  // The item id is sent as text here and expected back as the number 12.
  bus_.Publish("session.state",
               events::MakeData(json::object{{"state", "error"}, {"itemId", "12"}, {"detail", "boom"}}));
  ASSERT_TRUE(testing::Eventually([&] { return rows().size() == 2; }));
  auto got = rows();
  EXPECT_EQ(got[0].Title, "Scanning \"Films\"");
  EXPECT_EQ(got[0].At, 1772874303042);
  EXPECT_EQ(got[0].LibraryID, lib->ID);
  EXPECT_EQ(got[1].Kind, "session.error");
  EXPECT_EQ(got[1].ItemID, 12);
  EXPECT_EQ(got[1].Detail, "boom");

  auto debug = capture_->starting("Activity: ");
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_EQ(debug[0].message, "Activity: Scanning \"Films\"");
  EXPECT_EQ(debug[0].level, base::level::Debug);
  ASSERT_EQ(debug[0].attrs.size(), 2u);
  EXPECT_EQ(debug[0].attrs[1].key, "libraryId");
  ASSERT_EQ(debug[1].attrs.size(), 3u);
  EXPECT_EQ(debug[1].attrs[2].value.Text(), "boom");
}

TEST_F(RecorderTest, WarnsOnceOnOverflowAndResumesOnAFreshSubscription) {
  constexpr std::size_t buffer = 8;
  auto rec = start(buffer);
  gate_->close();
  task("task.started", "first");
  // Once the task is held, "first" has left the queue and all eight places are free. Of the twenty
  // events that follow, 0 to 7 fit and 8 to 19 are lost.
  gate_->waitHeld();
  for (int i = 0; i < 20; ++i) publish({{"kind", "scan.item"}, {"title", std::to_string(i)}});
  gate_->open();

  // The first batch and the eight queued events are written; the other twelve were lost.
  ASSERT_TRUE(testing::Eventually([&] { return rows().size() == 1 + buffer; }));
  auto warnings = capture_->starting("activity log fell behind");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "activity log fell behind — alerts dropped");
  EXPECT_EQ(warnings[0].level, base::level::Warn);
  // The value matches the buffer size, not the twelve lost events.
  EXPECT_EQ(warnings[0].attrs[0].value.Text(), "8");

  // Recording resumes; a marker published while the subscription is being renewed is lost,
  // so markers go out until one arrives.
  int sent = 0;
  ASSERT_TRUE(testing::Eventually([&] {
    publish({{"kind", "scan.item"}, {"title", "marker"}});
    ++sent;
    // Calling back() needs a non-empty list, which the nine rows already waited for guarantee.
    return titles().back() == "Scanning marker";
  }));
  // Index 0 holds the row of "first", so the queued events sit at 1 to 8 and "Scanning 7" is at
  // index 8, the value of buffer.
  EXPECT_EQ(titles()[1], "Scanning 0");
  EXPECT_EQ(titles()[buffer], "Scanning 7");
  EXPECT_EQ(capture_->starting("activity log fell behind").size(), 1u);
}

TEST_F(RecorderTest, AFailedAppendLosesItsBatchOnly) {
  // The trigger compares the stored title, so it needs the "Scanning " that the recorder puts
  // before "poison".
  ASSERT_TRUE(dbs_.stats->Conn(ctx_)->ExecScript(
      "CREATE TRIGGER poison BEFORE INSERT ON activity_log WHEN NEW.title = 'Scanning poison' "
      "BEGIN SELECT RAISE(ABORT, 'poisoned row'); END;"));
  auto rec = start();
  gate_->close();
  task("task.started", "A");
  // With A's batch already under way, the next three events pile up and are taken together as the
  // batch that fails.
  gate_->waitHeld();
  publish({{"kind", "scan.item"}, {"title", "poison"}});
  publish({{"kind", "scan.item"}, {"title", "B"}});
  // This kind makes no row, which is why the error reports 2 rows for a batch of three events.
  publish({{"kind", "scan.queued"}});
  gate_->open();
  // C must wait for the failure to be logged, or it could join the failing batch and be lost with
  // it.
  ASSERT_TRUE(testing::Eventually([&] { return capture_->contains("activity log write failed"); }));
  task("task.finished", "C");
  ASSERT_TRUE(testing::Eventually([&] { return rows().size() == 2; }));
  EXPECT_EQ(titles(), (std::vector<std::string>{"A", "C"}));

  auto failed = capture_->starting("activity log write failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, base::level::Error);
  EXPECT_EQ(failed[0].attrs[0].key, "rows");
  EXPECT_EQ(failed[0].attrs[0].value.Text(), "2");
  EXPECT_NE(failed[0].attrs[1].value.Text().find("poisoned row"), std::string::npos);
}

TEST_F(RecorderTest, StopsWithTheContextLeavingQueuedEventsUnwritten) {
  auto rec = start();
  gate_->close();
  task("task.started", "A");
  gate_->waitHeld();
  task("task.started", "B");
  // Cancelling before the gate opens means the task finds its context ended as soon as it resumes,
  // so B stays in the queue.
  runCtx_.Cancel();
  gate_->open();
  // With the task joined no further row can appear, so the titles are compared once, without
  // polling.
  rec.reset();  // joins the task
  // A's batch was taken before B arrived; it is written although the context ended.
  EXPECT_EQ(titles(), std::vector<std::string>{"A"});
}

}  // namespace
}  // namespace orvo::activitylog
