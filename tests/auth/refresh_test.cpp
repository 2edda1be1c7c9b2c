// The key-set refreshes: the periodic one with its log lines, and those caused by unknown key
// ids, which share one fetch in flight and come at most once a minute, as the stand-in's request
// journal shows.
#include <thread>
#include <vector>

#include "context_task.h"
#include "verifier_fixture.h"

namespace orvo::auth::testing {
namespace {

// Polls until the log holds a record starting with prefix; generous for a loaded machine.
bool waitForLog(const orvo::testing::CaptureLog& log, std::string_view prefix) {
  for (int i = 0; i < 600; ++i) {
    if (!log.starting(prefix).empty()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST_F(VerifierTest, PeriodicRefreshLogsAndCountsAsCloudContact) {
  Verifier& v = start();
  EXPECT_GT(v.SinceCloudOK(), 100000h);
  {
    orvo::testing::ContextTask task([&](const base::Context& ctx) { v.RunJWKSRefresh(ctx); });
    ASSERT_TRUE(waitForLog(*capture, "Auth: JWKS refreshed"));
  }
  EXPECT_LT(v.SinceCloudOK(), 1h);
  EXPECT_EQ(keySetFetches(), 1u);

  cloud.fault({.path = "/v1/keys/", .status = 502});
  Verifier& down = start();
  {
    orvo::testing::ContextTask task([&](const base::Context& ctx) { down.RunJWKSRefresh(ctx); });
    ASSERT_TRUE(waitForLog(*capture, "Auth: JWKS refresh failed: "));
  }
  auto failed = capture->starting("Auth: JWKS refresh failed: ");
  EXPECT_EQ(failed[0].message, "Auth: JWKS refresh failed: orvoauth: jwks fetch: status 502");
  EXPECT_EQ(failed[0].level, base::level::Warn);
  EXPECT_GT(down.SinceCloudOK(), 100000h);
}

TEST_F(VerifierTest, ConcurrentUnknownKidsShareOneFetch) {
  Verifier& v = start();
  std::string kid = cloud.addKey(true, false);
  // The fetch is slow, so the requests pile up behind it; each one is accepted once it lands.
  cloud.fault({.path = "/v1/keys/", .times = 1, .delayMs = 1500});
  constexpr int N = 8;
  std::vector<std::string> tokens;
  for (int i = 0; i < N; ++i) tokens.push_back(cloudToken({.userId = "u" + std::to_string(i), .kid = kid}));
  std::vector<std::optional<base::Result<Principal>>> results(N);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < N; ++i)
      threads.emplace_back([&, i] { results[i] = v.VerifyBearer(base::Context(), tokens[i]); });
  }
  for (int i = 0; i < N; ++i) EXPECT_TRUE(*results[i]) << i << ": " << (*results[i]).error().Message();
  EXPECT_EQ(keySetFetches(), 1u);
}

TEST_F(VerifierTest, UnknownKidsRefreshAtMostOnceAMinuteAndAnEmptyKidNever) {
  Time t0 = std::chrono::system_clock::now();
  clock = t0;
  Verifier& v = start();
  std::string hidden = cloud.addKey(false, false);
  std::string token = cloudToken({.kid = hidden});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(v.VerifyBearer(base::Context(), token).error().Is(ErrUnauthorized));
  EXPECT_EQ(keySetFetches(), 1u);

  // Published now, but the last fetch is too recent: refused without asking the cloud.
  cloud.publishKey(hidden);
  clock = t0 + 59s;
  EXPECT_FALSE(v.VerifyBearer(base::Context(), token));
  EXPECT_EQ(keySetFetches(), 1u);
  clock = t0 + 60s;
  EXPECT_TRUE(v.VerifyBearer(base::Context(), token));
  EXPECT_EQ(keySetFetches(), 2u);

  // Local session tokens carry no kid: straight to the local check, however many come.
  grantRow("u-local", "owner", "*");
  clock = t0 + 10min;
  std::string local = v.MintLocalSession("u-local", "", 1h)->token;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(v.VerifyBearer(base::Context(), local));
  EXPECT_EQ(keySetFetches(), 2u);
}

}  // namespace
}  // namespace orvo::auth::testing
