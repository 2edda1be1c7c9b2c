/*
 * Feeds StderrSink raw process output and checks its two results: a bounded tail of the newest
 * bytes, read through Contains and LastLine, and one log record per finished line when verbose
 * forwarding is on. Forwarded lines pass a token bucket that runs on an injected clock, so the
 * rate limit is tested without sleeping.
 */
#include "transcode/stderr_sink.h"

#include <gtest/gtest.h>

#include "capture_log.h"

namespace orvo::transcode {
namespace {

using namespace std::chrono_literals;

// The function from fn captures this, so the clock must stay in place and outlive the sink using
// it.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  StderrSink::Clock fn() {
    return [this] { return now; };
  }
};

TEST(StderrSink, KeepsTheLast16KiB) {
  auto [capture, log] = testing::CaptureLogger();
  StderrSink sink(log, "s1", false);
  std::string big(20000, 'a');
  // The marker begins at 20000 - 16384 = 3616, the first byte a full tail keeps, so a single
  // further byte breaks it.
  big.replace(big.size() - 16384, 5, "start");
  sink.Write(big);
  EXPECT_TRUE(sink.Contains("start"));
  EXPECT_EQ(sink.LastLine().size(), 300u);
  sink.Write("x");
  EXPECT_FALSE(sink.Contains("start")) << "the oldest byte went";
  EXPECT_TRUE(capture->records().empty()) << "nothing is forwarded without verbose logs";
}

TEST(StderrSink, LastLine) {
  struct Case {
    std::string output, want;
  } cases[] = {
      {"first\nsecond\n\n  ", "second"},
      {"frame=1 fps=0\rframe=2 fps=1\r", "frame=2 fps=1"},
      {"done\nunfinished line", "unfinished line"},
      {"\n\n", ""},
      {"x\n" + std::string(200, 'a') + std::string(300, 'b'), std::string(300, 'b')},
  };
  for (const auto& c : cases) {
    auto [capture, log] = testing::CaptureLogger();
    StderrSink sink(log, "s1", true);
    sink.Write(c.output);
    EXPECT_EQ(sink.LastLine(), c.want) << c.output;
  }
}

TEST(StderrSink, ForwardsLinesThroughTheBucket) {
  auto [capture, log] = testing::CaptureLogger();
  FakeClock clock;
  StderrSink sink(log, "s1", true, {}, clock.fn());
  // Lines end at a line feed or a carriage return; empty lines and the open tail stay back.
  sink.Write("one\r\n\ntw");
  sink.Write("o\rthree");
  auto records = capture->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, base::level::Verbose);
  EXPECT_EQ(records[0].message, "ffmpeg");
  EXPECT_EQ(records[0].attrs[0].key, "session");
  EXPECT_EQ(records[0].attrs[1].value.Text(), "one");
  EXPECT_EQ(records[1].attrs[1].value.Text(), "two");

  // 150 lines at once: the rest of the burst of 100 goes through, the others are counted.
  std::string many;
  // The leading line feed ends the open "three", making 151 lines for the 98 tokens left: 151 - 98
  // = 53.
  for (int i = 0; i < 150; ++i) many += "\nline " + std::to_string(i);
  sink.Write(many + "\n");
  EXPECT_EQ(capture->records().size(), 100u);  // "three" and 97 of the new lines: 53 dropped

  // Two records follow from this one token, so the suppressed count goes out first and costs none.
  clock.now += 50ms;  // one token
  sink.Write("after\n");
  records = capture->records();
  ASSERT_EQ(records.size(), 102u);
  EXPECT_EQ(records[100].level, base::level::Debug);
  EXPECT_EQ(records[100].attrs[1].key, "suppressed");
  EXPECT_EQ(records[100].attrs[1].value.Text(), "53");
  EXPECT_EQ(records[101].attrs[1].value.Text(), "after");
}

TEST(StderrSink, LongLinesAreForwardedCut) {
  auto [capture, log] = testing::CaptureLogger();
  StderrSink sink(log, "s1", true);
  // A single record shows that the excess is dropped, not carried into a second one.
  sink.Write(std::string(5000, 'z') + "\n");
  auto records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].attrs[1].value.Text().size(), StderrSink::kLineBytes);
}

}  // namespace
}  // namespace orvo::transcode
