// The scanner's hooks publish what the run command promises on the bus.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>

#include "base/text.h"
#include "events/bus.h"
#include "main/scan_hooks.h"

namespace orvo::cmd {
namespace {

// Runs the hooks from main/scan_hooks.h against a real in-process bus and checks the events they
// publish. The fixture subscribes before a test calls its hook, and next() takes events off that
// subscription one at a time, in publishing order. Payloads are compared as parsed JSON, so key
// order does not matter but an extra or missing key fails.
struct Published {
  std::string type, at;
  boost::json::value data;
};

class ScanHooks : public ::testing::Test {
 protected:
  // With nothing queued this records a failure yet returns an empty Published, so the test runs
  // on; an event without data reads as JSON null.
  Published next() {
    auto ev = sub.Queue().TryPop();
    EXPECT_TRUE(ev) << "no event published";
    if (!ev) return {};
    return {ev->type, ev->at, ev->data ? *ev->data : boost::json::value()};
  }

  events::Bus bus;
  // Declared after bus because members are built in order and this one needs it.
  events::Subscription sub = bus.Subscribe();
};

TEST_F(ScanHooks, ProgressIsAStatusWithTheItemOnlyWhenKnown) {
  auto hook = scanProgressHook(bus);
  hook({7, "scanning", 3, 10, "Alien (1979)"});
  // An empty item drops the key, while zero counts are still published.
  hook({7, "walking", 0, 0, ""});

  Published withItem = next();
  EXPECT_EQ(withItem.type, "status");
  auto want =
      boost::json::parse(R"j({"kind":"scan.scanning","libraryId":7,"done":3,"total":10,"item":"Alien (1979)"})j");
  EXPECT_EQ(withItem.data, want);
  EXPECT_EQ(next().data, boost::json::parse(R"({"kind":"scan.walking","libraryId":7,"done":0,"total":0})"));
}

TEST_F(ScanHooks, ItemEventIsAnActivityAtItsOwnTimeWithOptionalFieldsLeftOut) {
  auto hook = scanItemEventHook(bus);
  scanner::ItemEvent full{"item.added",
                          2,
                          41,
                          "Alien",
                          "merged",
                          40,
                          std::chrono::system_clock::time_point(std::chrono::milliseconds(1772874303042))};
  hook(full);
  // Zero ids and an empty detail count as absent, as does the epoch time from {}.
  scanner::ItemEvent bare{"scan.skipped", 2, 0, "odd.mkv", "", 0, {}};
  // Taken before the hook runs, as a lower bound; fixed-width UTC stamps compare as text in time
  // order.
  int64_t before = base::NowMs();
  hook(bare);

  Published first = next();
  EXPECT_EQ(first.type, "activity");
  EXPECT_EQ(first.at, "2026-03-07T09:05:03.042Z");
  auto want = boost::json::parse(
      R"({"kind":"item.added","libraryId":2,"title":"Alien","itemId":41,"detail":"merged","mergedFrom":40})");
  EXPECT_EQ(first.data, want);
  Published second = next();
  EXPECT_EQ(second.data, boost::json::parse(R"({"kind":"scan.skipped","libraryId":2,"title":"odd.mkv"})"));
  // An event without a time of its own is stamped when it is published.
  EXPECT_GE(second.at, base::FormatRFC3339Millis(before));
}

TEST_F(ScanHooks, RefreshStatusNamesTheLibraryAndWhatIsPending) {
  // The library comes first, then the pending count.
  refreshStatusHook(bus)(5, 12);
  Published p = next();
  EXPECT_EQ(p.type, "status");
  EXPECT_EQ(p.data, boost::json::parse(R"({"kind":"metadata.refresh","libraryId":5,"pending":12})"));
}

}  // namespace
}  // namespace orvo::cmd
