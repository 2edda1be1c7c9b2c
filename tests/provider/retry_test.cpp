#include <sys/socket.h>

#include <thread>

#include "matcher_fixture.h"

using namespace orvo;
using namespace orvo::provider;
using orvo::provider::testing::MatcherTest;

namespace {

using Retries = MatcherTest;

const Input matrix{"The Matrix", 1999, {}, ""};

TEST_F(Retries, AServerErrorIsRepeatedOnce) {
  fault(R"({"path":"/tmdb/v1/match","status":503,"times":1})");
  auto once = matcher.Candidates(ctx, tmdb(), "movie", matrix);
  ASSERT_TRUE(once) << once.error().Message();
  EXPECT_EQ(once->size(), 1u);
  EXPECT_EQ(log->starting("[HCl#").size(), 5u);  // two attempts of two lines, and the retry line
  EXPECT_TRUE(
      log->contains("] retrying GET " + tmdb() + "/v1/match?type=movie&title=The+Matrix&year=1999 once — status 503"));

  // Two faults use up both the first attempt and its repeat, so the error reaches the caller.
  fault(R"({"path":"/tmdb/v1/match","status":503,"times":2})");
  auto twice = matcher.Candidates(ctx, tmdb(), "movie", matrix);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "match: status 503");
  // The record was not cleared: two requests from the call that recovered and two from this one.
  EXPECT_EQ(seen().size(), 4u);
}

TEST_F(Retries, A429WaitsForItsRetryAfter) {
  struct Case {
    const char* retryAfter;
    const char* wait;
  };
  // These texts are pasted into JSON as they are. The date carries its own quotes to become a
  // string, while 1 and 0 stay numbers. Zero falls back to two seconds.
  const Case cases[] = {{"1", "1s"}, {"0", "2s"}, {"\"Wed, 21 Oct 2026 07:28:00 GMT\"", "2s"}};
  for (const auto& c : cases) {
    fault(std::string(R"({"path":"/tmdb/v1/match","status":429,"times":1,"retryAfter":)") + c.retryAfter + "}");
    auto r = matcher.Candidates(ctx, tmdb(), "movie", matrix);
    ASSERT_TRUE(r) << c.retryAfter << ": " << r.error().Message();
    EXPECT_TRUE(log->contains(std::string("rate limited — waiting ") + c.wait + " (Retry-After) before retrying GET"))
        << c.retryAfter;
  }
}

TEST_F(Retries, AContextEndingDuringTheWaitEndsTheCall) {
  fault(R"({"path":"/tmdb/v1/match","status":429,"times":1,"retryAfter":30})");
  // Cancelling this derived context leaves the fixture's own ctx usable.
  base::Context call = ctx.WithCancel();
  // Cancels only once the log shows that the wait has begun; the header's 30 seconds appear there
  // as the capped 10. If that line never comes, the jthread destructor requests a stop, which ends
  // the loop. Without that check its join would hang the test.
  std::jthread canceller([&](std::stop_token stop) {
    while (!stop.stop_requested() && !log->contains("waiting 10s (Retry-After)")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    call.Cancel();
  });
  auto r = matcher.Candidates(call, tmdb(), "movie", matrix);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled)) << r.error().Message();
  EXPECT_TRUE(log->contains("waiting 10s (Retry-After)"));
  // The call ended during the wait, so the repeat was never sent.
  EXPECT_EQ(seen().size(), 1u);
}

TEST_F(Retries, ANetworkErrorIsRepeatedOnceAndADecodingErrorIsNot) {
  // A port that was just free: nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, so bind lets the kernel pick a free one and getsockname reads it
  // back. It is in network byte order, hence the ntohs below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/tmdb";
  auto r = matcher.Candidates(ctx, closed, "movie", matrix);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("match: Get \"" + closed + "/v1/match")) << r.error().Message();
  EXPECT_EQ(log->starting("[HCl#").size(), 5u);
  EXPECT_TRUE(log->contains("once — network error: "));

  fault(R"({"path":"/tmdb/v1/match","body":"{not json","contentType":"application/json"})");
  auto broken = matcher.Candidates(ctx, tmdb(), "movie", matrix);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("match: decode answer: ")) << broken.error().Message();
  EXPECT_EQ(seen().size(), 1u);
}

TEST_F(Retries, AnOversizedAnswerFailsAndATextAnswerIsAStatus) {
  // One byte over 8 MiB (8 x 1024 x 1024 = 8388608) fails, while exactly 8388608 bytes, set
  // further down, still pass. With "times" at 1, each fault is used up before the next is set.
  fault(R"({"path":"/tmdb/v1/metadata/movie:tmdb-603","bytes":8388609,"times":1})");
  auto big = matcher.Metadata(ctx, tmdb(), "orvo://movie/tmdb-603", "");
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(httplog::ErrBodyTooLarge)) << big.error().Message();
  fault(R"({"path":"/tmdb/v1/metadata/movie:tmdb-603","bytes":8388608,"times":1})");
  EXPECT_TRUE(matcher.Metadata(ctx, tmdb(), "orvo://movie/tmdb-603", ""));
  fault(R"({"path":"/tmdb/v1/metadata/movie:tmdb-603","body":"<html>","contentType":"text/html","times":1})");
  auto html = matcher.Metadata(ctx, tmdb(), "orvo://movie/tmdb-603", "");
  ASSERT_FALSE(html);
  // The status is 200, but an answer that isn't JSON holds no metadata, so it is reported as an
  // unexpected status.
  EXPECT_EQ(html.error().Message(), "metadata movie:tmdb-603: status 200");
}

}  // namespace
