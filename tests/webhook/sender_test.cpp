#include "webhook/sender.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>
#include <map>
#include <set>

#include "../store/store_fixture.h"
#include "capture_log.h"
#include "eventually.h"
#include "httplog/curl_transport.h"
#include "pref_map.h"
#include "standin_webhook.h"

namespace orvo::webhook {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using orvo::testing::StandinWebhook;

class SenderTest : public store::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    hook_ = standin_.base() + "/hook";
    // Set before any sender starts, so by default there is one receiver and one delivery per
    // event.
    prefs_.set("webhookUrls", hook_);
  }

  // A sender whose retry wait is retryWait (by default: at once, noting the delay asked for).
  std::unique_ptr<Sender> start(RetryWait retryWait = {}) {
    // The default wait returns true without sleeping, which lets the retry go ahead at once. It
    // notes the delay asked for and how many requests had arrived by then, so a case can check
    // both without waiting 15 seconds.
    if (!retryWait)
      retryWait = [this](const base::Context&, std::chrono::milliseconds d) {
        // Deliveries run at the same time on the sender's threads, so these lists need the lock.
        std::lock_guard lock(mu_);
        delays_.push_back(d);
        attemptsBeforeWait_.push_back(standin_.requests().size());
        return true;
      };
    auto s = std::make_unique<Sender>(SenderDeps{*store_, prefs_, "server-1", [] { return std::string("Den"); }, log_,
                                                 curl_, ids_, std::move(retryWait)});
    // Start comes before the first play() in each case, so that the sender is listening when the
    // event is published.
    s->Start(runCtx_, bus_);
    return s;
  }
  // timeMs serves as a mark that lets a case recognise this event in a request body.
  void play(int64_t timeMs = 0) {
    bus_.Publish("media.play", events::MakeData(json::object{{"state", "playing"}, {"timeMs", timeMs}}));
  }
  std::vector<base::LogRecord> warnings() {
    std::vector<base::LogRecord> out;
    for (auto& r : capture_->records())
      if (r.level == base::level::Warn) out.push_back(r);
    return out;
  }

  StandinWebhook standin_;
  std::string hook_;
  orvo::testing::PrefMap prefs_;
  httplog::CurlTransport curl_;
  httplog::CallIDs ids_;
  std::shared_ptr<testing::CaptureLog> capture_ = std::make_shared<testing::CaptureLog>();
  base::Logger log_{capture_};
  base::Context runCtx_ = base::Context().WithCancel();
  events::Bus bus_;
  // Guards delays_ and attemptsBeforeWait_ while deliveries write them. Cases read the two lists
  // without it, but only after the sender has been destroyed.
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> delays_;
  std::vector<std::size_t> attemptsBeforeWait_;
};

TEST_F(SenderTest, PostsTheSortedBodyOnceOn204) {
  auto sender = start();
  play(1234);
  ASSERT_TRUE(standin_.waitRequests(1));
  // The receiver sees the request before the sender has handled the answer, so the log line needs
  // a wait of its own.
  ASSERT_TRUE(testing::Eventually([&] { return capture_->contains("Webhook delivered to"); }));
  auto req = standin_.requests().at(0).as_object();
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["path"], "/hook");
  std::map<std::string, std::string> headers;
  for (const auto& h : req["headers"].as_array()) headers[std::string(h.at(0).as_string())] = h.at(1).as_string();
  EXPECT_EQ(headers["Content-Type"], "application/json");
  EXPECT_EQ(headers["User-Agent"], "orvo-server-webhook/1");
  EXPECT_FALSE(headers.contains("Authorization"));
  std::string body(req["body"].as_string());
  // The keys come in sorted order: at, event, server, session. The time varies from run to run, so
  // the body is checked in two parts around it.
  EXPECT_TRUE(body.starts_with(R"({"at":")")) << body;
  EXPECT_NE(
      body.find(
          R"("event":"media.play","server":{"id":"server-1","name":"Den"},"session":{"state":"playing","timeMs":1234}})"),
      std::string::npos)
      << body;
  auto delivered = capture_->starting("Webhook delivered to ");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(delivered[0].message.starts_with("Webhook delivered to " + hook_ + " (204) in ")) << delivered[0].message;
  EXPECT_TRUE(capture_->contains("HTTP requesting POST " + hook_));
  // Ends the sender first; a needless second attempt would then already show in the counts below.
  sender.reset();
  EXPECT_TRUE(delays_.empty());
  EXPECT_EQ(standin_.requests().size(), 1u);
}

TEST_F(SenderTest, TriesAFailingReceiverTwice15SecondsApartAndWarnsOnce) {
  // The fault stays set, so the retry fails like the first attempt.
  standin_.fault({{"status", 500}});
  auto sender = start();
  play();
  ASSERT_TRUE(testing::Eventually([&] { return !warnings().empty(); }));
  sender.reset();
  EXPECT_EQ(standin_.requests().size(), 2u);
  EXPECT_EQ(delays_, std::vector<std::chrono::milliseconds>{15s});
  // One request had arrived when the wait began, which places the wait between the two attempts
  // and not before the first.
  EXPECT_EQ(attemptsBeforeWait_, std::vector<std::size_t>{1});
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].message, "Webhook media.play delivery to " + hook_ + " failed after a retry");
}

TEST_F(SenderTest, FollowsNoRedirect) {
  standin_.fault({{"redirect", "/elsewhere"}, {"status", 307}});
  auto sender = start();
  play();
  ASSERT_TRUE(testing::Eventually([&] { return !warnings().empty(); }));
  sender.reset();
  auto reqs = standin_.requests();
  // The redirect counts as a failure, so it is tried twice like any other. A followed redirect
  // would add a request for /elsewhere.
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) EXPECT_EQ(r.at("path"), "/hook");
}

TEST_F(SenderTest, NeverFetchesAddressesOtherThanHttp) {
  // Two addresses in one preference are delivered separately, so each fails with its own warning.
  prefs_.set("webhookUrls", "file:///etc/hostname, ftp://127.0.0.1/x");
  auto sender = start();
  play();
  ASSERT_TRUE(testing::Eventually([&] { return warnings().size() == 2; }));
  std::set<std::string> messages;
  for (const auto& w : warnings()) messages.insert(w.message);
  EXPECT_EQ(messages, (std::set<std::string>{"Webhook media.play delivery to file:///etc/hostname failed after a retry",
                                             "Webhook media.play delivery to ftp://127.0.0.1/x failed after a retry"}));
  // The warning speaks of a retry, but no HTTP request may be logged for either address.
  EXPECT_FALSE(capture_->contains("HTTP requesting"));
}

TEST_F(SenderTest, DropsWhatFindsAllSixteenSlotsBusy) {
  // Stalled answers keep each delivery in its slot, so the seventeenth event finds none free.
  standin_.fault({{"stall", true}});
  prefs_.set("webhookUrls", hook_ + "?token=secret");
  auto sender = start();
  for (int i = 0; i < 17; ++i) play(i);
  ASSERT_TRUE(testing::Eventually([&] { return !warnings().empty(); }));
  // Release the receiver only once all sixteen posts have reached it; an earlier release could
  // free slots too soon.
  ASSERT_TRUE(standin_.waitRequests(16));
  standin_.release();
  ASSERT_TRUE(testing::Eventually([&] { return capture_->starting("Webhook delivered to").size() == 16; }));
  sender.reset();
  auto backlog = capture_->starting("Webhook media.play to ");
  ASSERT_EQ(backlog.size(), 1u);
  EXPECT_EQ(backlog[0].level, base::level::Warn);
  // The query value is masked in the log, while the rest of the address stays readable.
  EXPECT_EQ(backlog[0].message, "Webhook media.play to " + hook_ + "?token=xxxxxx dropped — delivery backlog");
  // More than 16 only when a stalled post outlived its time limit and was tried again.
  auto reqs = standin_.requests();
  EXPECT_GE(reqs.size(), 16u);
  // Plays are numbered 0 to 16, so timeMs 16 marks the dropped one. No other number in that range
  // starts with 16, so the text search can't match a different play.
  for (const auto& r : reqs) EXPECT_EQ(r.at("body").as_string().find(R"("timeMs":16)"), std::string::npos);
}

TEST_F(SenderTest, ShutdownDuringTheRetryWaitEndsTheDeliveryQuietly) {
  standin_.fault({{"status", 503}});
  std::promise<void> waiting;
  auto sender = start([&](const base::Context& ctx, std::chrono::milliseconds d) {
    // A promise can be set only once, so this also relies on there being a single retry wait.
    waiting.set_value();
    // The 15 second delay becomes 15,000 seconds, over four hours, so a test that passes quickly
    // must have been ended by the cancel.
    return ctx.Sleep(d * 1000);  // only the shutdown ends it
  });
  play();
  ASSERT_EQ(waiting.get_future().wait_for(60s), std::future_status::ready);
  // Cancel before destroying the sender, which would otherwise wait for the long sleep to end.
  runCtx_.Cancel();
  sender.reset();  // joins the delivery
  EXPECT_EQ(standin_.requests().size(), 1u);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(SenderTest, FollowsThePreferences) {
  prefs_.set("webhooksEnabled", "false");
  auto sender = start();
  play(1);  // filtered out: webhooks are off
  prefs_.set("webhooksEnabled", "true");
  // The stored preference already says "true", but a change that names only another key must not
  // make the sender read it.
  bus_.Publish("prefs.changed", events::MakeData(json::object{{"keys", json::array{"friendlyName"}}}));
  play(2);  // still off: that change named no webhook preference
  bus_.Publish("prefs.changed", events::MakeData(json::object{{"keys", json::array{"webhooksEnabled"}}}));
  // The filter sees the new preferences once the sender's task has read them: new-item events
  // go out until one arrives.
  ASSERT_TRUE(testing::Eventually([&] {
    // Sent ahead of each new item to check that updates to existing items are not delivered as
    // plays or new items.
    bus_.Publish("activity", events::MakeData(json::object{{"kind", "item.updated"}, {"itemId", 1}}));
    bus_.Publish("activity", events::MakeData(json::object{{"kind", "item.added"}, {"itemId", 1}}));
    return !standin_.requests().empty();
  }));
  // A new-item event has arrived by now, so the filter is known to be open and this play must get
  // through.
  play(3);
  ASSERT_TRUE(testing::Eventually([&] {
    for (const auto& r : standin_.requests())
      if (r.at("body").as_string().find(R"("event":"media.play")") != std::string::npos) return true;
    return false;
  }));
  sender.reset();
  // Plays 1 and 2 carry their own timeMs, so if either had been sent, its body would match neither
  // text and fail here.
  for (const auto& r : standin_.requests()) {
    std::string body(r.at("body").as_string());
    EXPECT_TRUE(body.find(R"("event":"library.new")") != std::string::npos ||
                body.find(R"("timeMs":3)") != std::string::npos)
        << body;
  }
}

}  // namespace
}  // namespace orvo::webhook
