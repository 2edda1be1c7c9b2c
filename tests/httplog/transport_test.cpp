/*
 * Tests the logging transport by wrapping a scripted base transport and comparing what the base
 * was handed with the records left in a capturing log. The call ID links the two sides: the fake
 * notes the ID of each request it sees, and expected log lines are built from those notes, because
 * the counter's starting value is not known to a test. The ID source is also tested by itself,
 * from several threads.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "capture_log.h"
#include "httplog/transport.h"

namespace orvo::httplog {
namespace {

using orvo::testing::CaptureLog;

// A base transport that records what it was handed and answers from a script.
class FakeBase : public RoundTripper {
 public:
  base::Result<Response> RoundTrip(const base::Context&, const Request& req) override {
    // The pointer is kept only to compare addresses later. The ID is copied out now, since the
    // request may not outlive the call. Both are noted before the scripted failure, so failed
    // calls have an ID to check too.
    seen.push_back(&req);
    seenIDs.push_back(IDFrom(req));
    if (fail) return base::Fail(*fail);
    Response r;
    r.status = 200;
    r.proto = "HTTP/1.1";
    r.contentLength = length;
    return r;
  }
  std::vector<const Request*> seen;
  std::vector<std::string> seenIDs;
  std::optional<base::Error> fail;
  int64_t length = -1;
};

std::string AgentOfRecord(const base::LogRecord& r) {
  for (const auto& a : r.attrs) {
    if (a.key == "agent") return a.value.Text();
  }
  return "<none>";
}

TEST(TransportTest, WithoutLoggerPassesTheCallersRequestThrough) {
  FakeBase fake;
  CallIDs ids;
  Transport t(
      fake, ids, [] { return std::optional<base::Logger>(); }, Constant("cloud"));
  Request req;
  req.url = "http://127.0.0.1/x";
  ASSERT_TRUE(t.RoundTrip(base::Context(), req));
  ASSERT_EQ(fake.seen.size(), 1u);
  // The same address shows that no copy was made, so there was nothing to attach an ID to.
  EXPECT_EQ(fake.seen[0], &req);
  EXPECT_EQ(fake.seenIDs[0], "");
}

TEST(TransportTest, CallIDsAreConsecutiveHexAndOnlyTheBaseSeesThem) {
  auto cap = std::make_shared<CaptureLog>();
  FakeBase fake;
  CallIDs ids;
  Transport t(fake, ids, Static(base::Logger(cap)), Constant("webhook"));
  Request req;
  req.url = "http://127.0.0.1/x";
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(t.RoundTrip(base::Context(), req));
  // The counter is the process's, so earlier tests in this process may have drawn from it.
  uint64_t first = std::stoull(fake.seenIDs[0], nullptr, 16);
  // Sixteen values in a row pass through every last hex digit, so decimal output could not match.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(fake.seenIDs[i], fmt::format("{:x}", first + i));
  EXPECT_EQ(IDFrom(req), "");
  EXPECT_NE(fake.seen[0], &req);

  auto recs = cap->records();
  ASSERT_EQ(recs.size(), 32u);
  // Each call logs two records, so index 18 is the request line of the tenth call, whose ID is at
  // index 9. The method was left unset and is logged as GET.
  EXPECT_EQ(recs[18].message, "[HCl#" + fake.seenIDs[9] + "] HTTP requesting GET http://127.0.0.1/x");
  EXPECT_EQ(recs[18].level, base::level::Verbose);
  EXPECT_EQ(AgentOfRecord(recs[18]), "webhook");
}

TEST(TransportTest, CallIDsNeverRepeatBetweenClients) {
  // Two clients built apart, calling from several threads at once.
  CallIDs a, b;
  std::vector<std::string> got[4];
  {
    // Threads 1 and 3 draw from a, 0 and 2 from b, which covers both shared and separate sources.
    // Each writes only its own slot of got, and the jthreads join at the end of this scope, before
    // got is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        for (int n = 0; n < 500; ++n) got[i].push_back((i % 2 ? a : b).Next());
      });
    }
  }
  std::set<std::string> all;
  for (const auto& ids : got) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), 2000u);
}

TEST(TransportTest, SizeTextRoundsToNearestKibibyte) {
  struct Case {
    int64_t length;
    std::string suffix;
  };
  // Halves round up: 1535 / 1024 is just under 1.5 and gives 1, 1536 / 1024 is 1.5 and gives 2.
  // Lengths of 0 and -1 have no suffix, while a single byte already shows 0 KB.
  for (const Case& c : std::vector<Case>{
           {-1, ""}, {0, ""}, {1, ", 0 KB"}, {511, ", 0 KB"}, {512, ", 1 KB"}, {1535, ", 1 KB"}, {1536, ", 2 KB"}}) {
    auto cap = std::make_shared<CaptureLog>();
    FakeBase fake;
    fake.length = c.length;
    CallIDs ids;
    Transport t(fake, ids, Static(base::Logger(cap)));
    Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1/y";
    ASSERT_TRUE(t.RoundTrip(base::Context(), req));
    auto recs = cap->records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].level, base::level::Debug);
    EXPECT_EQ(recs[1].message,
              "[HCl#" + fake.seenIDs[0] + "] HTTP/1.1 (0.00s) 200 response from POST http://127.0.0.1/y" + c.suffix)
        << c.length;
    EXPECT_EQ(AgentOfRecord(recs[1]), "");
  }
}

TEST(TransportTest, FailureLogsTwoLinesAndReturnsTheBaseError) {
  auto cap = std::make_shared<CaptureLog>();
  FakeBase fake;
  static constexpr base::Sentinel kRefused{"connection refused"};
  fake.fail = base::Error::Of(kRefused);
  CallIDs ids;
  Transport t(fake, ids, Static(base::Logger(cap)), Constant("opensubtitles"));
  Request req;
  req.url = "http://user:pw@127.0.0.1/search?query=a&api_key=s3cret";
  auto r = t.RoundTrip(base::Context(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kRefused));
  EXPECT_EQ(r.error().Message(), "connection refused");
  auto recs = cap->records();
  ASSERT_EQ(recs.size(), 2u);
  // Masks keep the length of what they hide, and the harmless query parameter stays readable.
  const std::string masked = "http://xxxx:xx@127.0.0.1/search?query=a&api_key=xxxxxx";
  const std::string tag = "[HCl#" + fake.seenIDs[0] + "]";
  EXPECT_EQ(recs[0].message, tag + " HTTP requesting GET " + masked);
  EXPECT_EQ(recs[1].message, tag + " HTTP request GET " + masked + " failed after 0.00s: connection refused");
  EXPECT_EQ(recs[1].level, base::level::Debug);
  EXPECT_EQ(AgentOfRecord(recs[1]), "opensubtitles");
}

}  // namespace
}  // namespace orvo::httplog
