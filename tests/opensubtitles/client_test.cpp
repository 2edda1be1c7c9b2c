#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "opensubtitles/client.h"
#include "standin_server.h"
#include "temp_dir.h"

namespace orvo::opensubtitles {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::StandinOpenSubtitles;

// A timer whose waits pass at once, moving its clock and recording each wait.
class SkipTimer final : public base::Timer {
 public:
  Clock::time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // The context and the wake are ignored, so a cancelled caller is not noticed here. The clock
  // jumps by the full duration before the call returns. A test can also call this itself to move
  // time forward, at the cost of one more recorded wait.
  bool Wait(const base::Context&, base::Wake*, Clock::duration d) override {
    std::lock_guard lock(mu_);
    now_ += d;
    waits_.push_back(d);
    return false;
  }
  std::vector<Clock::duration> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  // Guards the clock and the recorded waits together; mutable so that the const readers can lock
  // it.
  mutable std::mutex mu_;
  // Starts at the real time and from then on moves only through Wait, so time stands still between
  // waits.
  Clock::time_point now_ = Clock::now();
  std::vector<Clock::duration> waits_;
};

// Reads in binary so that line endings come back as stored. A file that cannot be opened gives an
// empty string, which then fails the caller's content check.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ClientTest : public ::testing::Test {
 protected:
  // One call of the login hook; account is empty when the login was refused.
  struct Login {
    std::string user;
    std::optional<Account> account;
  };

  std::unique_ptr<Client> client(const std::string& base = "") {
    Hooks h;
    h.apiKey = [this] { return apiKey; };
    h.creds = [this](const base::Context&) -> base::Result<std::pair<std::string, std::string>> {
      std::lock_guard lock(mu);
      return creds;
    };
    h.onLogin = [this](const base::Context&, const std::string& user, const std::optional<Account>& a) {
      std::lock_guard lock(mu);
      logins.push_back({user, a});
    };
    return std::make_unique<Client>(std::move(h), "1.2.3", base.empty() ? os.url("/api/v1") : base, std::nullopt,
                                    timer);
  }
  // Asks the server afresh each time, so the result is a snapshot of that moment.
  json::array requests() { return json::parse(os.get("/__admin/requests").body).at("requests").as_array(); }
  // The recorded requests whose path starts with prefix.
  std::vector<json::object> requestsTo(std::string_view prefix) {
    std::vector<json::object> out;
    for (const auto& r : requests())
      if (std::string_view(r.at("path").as_string()).starts_with(prefix)) out.push_back(r.as_object());
    return out;
  }
  // ASSERT_EQ returns only from this helper: a refused body marks the test as failed, but the test
  // itself goes on. The same holds for fault below.
  void config(const std::string& body) { ASSERT_EQ(os.post("/__admin/config", body).status, 204); }
  void fault(const std::string& body) { ASSERT_EQ(os.post("/__admin/faults", body).status, 204); }
  // Address of a second host whose requests land in the same record, so tests tell the two apart
  // by the host field.
  std::string otherBase() { return std::string(json::parse(os.get("/__admin/other").body).at("url").as_string()); }

  StandinOpenSubtitles os;
  SkipTimer timer;
  std::string apiKey = "standin-key";
  std::mutex mu;
  // An empty pair stands for no account being set.
  std::pair<std::string, std::string> creds;
  std::vector<Login> logins;
  base::Context ctx;
  testing::TempDir dir;
};

TEST_F(ClientTest, SearchSendsTheEncodedQueryWithKeyAndAgent) {
  // The trailing slash has to go from the base, or joining it with a path would give two slashes
  // in a row.
  auto c = client(os.url("/api/v1/"));
  EXPECT_EQ(c->BaseURL(), os.url("/api/v1"));
  // Language and query go out in lower case, and the empty hash is left out of the query
  // altogether.
  auto got = c->Search(ctx, {.Language = "EN", .Query = "The Movie", .MovieHash = ""});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].FileID, 102);  // more downloads first
  EXPECT_TRUE((*got)[0].HearingImpaired);
  EXPECT_EQ((*got)[1].FileID, 101);
  EXPECT_EQ((*got)[1].Uploader, "alice");
  auto seen = requestsTo("/api/v1/subtitles");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at("path").as_string(), "/api/v1/subtitles?languages=en&query=the+movie");
  EXPECT_EQ(seen[0].at("apiKey").as_string(), "standin-key");
  EXPECT_EQ(seen[0].at("userAgent").as_string(), "Orvo v1.2.3");
  EXPECT_EQ(seen[0].at("authorization").as_string(), "");

  auto hashed = c->Search(ctx, {.Language = "", .Query = "", .MovieHash = "8e245d9679d31e12"});
  ASSERT_TRUE(hashed);
  ASSERT_FALSE(hashed->empty());
  EXPECT_TRUE((*hashed)[0].MovieHashMatch);
}

// The key is checked before the network is used: all three calls fail and the server's record
// stays empty. Reading the record through the admin path does not add to it.
TEST_F(ClientTest, WithoutAPIKeyNothingIsAsked) {
  apiKey = "";
  auto c = client();
  EXPECT_TRUE(c->Search(ctx, {}).error().Is(ErrNoAPIKey));
  EXPECT_TRUE(c->RequestDownload(ctx, 101).error().Is(ErrNoAPIKey));
  EXPECT_TRUE(c->CheckCredentials(ctx).error().Is(ErrNoAPIKey));
  EXPECT_TRUE(requests().empty());
}

// The login counts build on each other: none without credentials, 1 after the refused pair, 2
// after the email address, 3 after the good pair and 4 after expiry. Adding or moving a step
// shifts the later numbers.
TEST_F(ClientTest, LoginStates) {
  auto c = client();
  EXPECT_TRUE(c->CheckCredentials(ctx).error().Is(ErrNoAccountCredentials));

  creds = {"owner", "wrong"};
  EXPECT_TRUE(c->CheckCredentials(ctx).error().Is(ErrInvalidCredentials));
  EXPECT_TRUE(c->CheckCredentials(ctx).error().Is(ErrInvalidCredentials));
  EXPECT_EQ(requestsTo("/api/v1/login").size(), 1u) << "a refused pair is not sent again";

  creds = {"owner@example.com", "secret"};
  auto email = c->CheckCredentials(ctx);
  ASSERT_FALSE(email);
  EXPECT_TRUE(email.error().Is(ErrInvalidCredentials));
  // The hint is added for a user name in the form of an email address; the error kind stays that
  // of a plain refusal.
  EXPECT_EQ(email.error().Message(),
            "opensubtitles: invalid credentials (use your OpenSubtitles username, not your email address)");

  creds = {"owner", "secret"};
  auto ok = c->CheckCredentials(ctx);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Username, "owner");
  EXPECT_EQ(ok->AllowedDownloads, 20);
  EXPECT_EQ(ok->Level, "Sub leecher");
  EXPECT_FALSE(ok->VIP);
  // Three hook calls match the three login requests. The check without credentials and the
  // repeated refused pair sent nothing, so neither is reported.
  ASSERT_EQ(logins.size(), 3u);
  EXPECT_FALSE(logins[0].account);
  EXPECT_EQ(logins[1].user, "owner@example.com");
  EXPECT_FALSE(logins[1].account);
  EXPECT_TRUE(logins[2].account);
  EXPECT_EQ(requestsTo("/api/v1/login").size(), 3u);

  // The token is used by the downloads that follow, without another login.
  ASSERT_TRUE(c->RequestDownload(ctx, 101));
  ASSERT_TRUE(c->RequestDownload(ctx, 102));
  EXPECT_EQ(requestsTo("/api/v1/login").size(), 3u);
  auto downloads = requestsTo("/api/v1/download");
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_TRUE(std::string_view(downloads[1].at("authorization").as_string()).starts_with("Bearer "));

  // The token expires after 23 hours.
  timer.Wait(ctx, nullptr, 23h + 1s);
  // One second past the 23 hours is enough to force a fourth login before the download.
  ASSERT_TRUE(c->RequestDownload(ctx, 101));
  EXPECT_EQ(requestsTo("/api/v1/login").size(), 4u);
}

// With no account set, the download goes ahead on the key alone and the login path is not tried.
TEST_F(ClientTest, DownloadAnonymousAndQuota) {
  auto c = client();
  auto d = c->RequestDownload(ctx, 101);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Link, os.url("/files/101.srt"));
  EXPECT_EQ(d->FileName, "The.Movie.2019.en.srt");
  EXPECT_EQ(d->Remaining, 19);
  // The same instant as the time looked for in the quota message below, here in milliseconds since
  // the epoch.
  EXPECT_EQ(d->ResetAtMs, 1925132645000);
  EXPECT_TRUE(requestsTo("/api/v1/login").empty());

  config(R"({"remaining": 0})");
  auto spent = c->RequestDownload(ctx, 101);
  ASSERT_FALSE(spent);
  // Record gives the typed details only for an error of the wanted kind and nullptr otherwise, so
  // it is checked before its fields are read.
  const auto* q = spent.error().Record<QuotaError>(ErrQuota);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->Remaining, 0);
  EXPECT_EQ(q->ResetAtMs, 1925132645000);
  EXPECT_NE(spent.error().Message().find("2031-01-02T15:04:05Z"), std::string::npos);

  // The quota is still set to zero here, yet an unknown file id comes back as an upstream error
  // with the server's own text.
  auto missing = c->RequestDownload(ctx, 999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Record<UpstreamError>(ErrUpstream)->Message, "no such file");
}

// A refused token leads to one new login and one more try within the same call. The first download
// logs in, the single fault adds a second login, and the double fault a third; its second refusal
// is then returned as an upstream error instead of starting another round.
TEST_F(ClientTest, AStaleTokenLogsInOnceMore) {
  creds = {"owner", "secret"};
  auto c = client();
  ASSERT_TRUE(c->RequestDownload(ctx, 101));
  fault(R"({"stale_token": 1})");
  auto d = c->RequestDownload(ctx, 102);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(requestsTo("/api/v1/login").size(), 2u);
  fault(R"({"stale_token": 2})");
  auto twice = c->RequestDownload(ctx, 102);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Record<UpstreamError>(ErrUpstream)->Status, 500);
  EXPECT_EQ(requestsTo("/api/v1/login").size(), 3u);
}

TEST_F(ClientTest, TokenBaseFromTheLogin) {
  creds = {"owner", "secret"};
  auto other = otherBase();
  // The login answer will now name the second host as the base for later calls, written with a
  // trailing slash.
  config(R"({"base_url": ")" + other + R"(/api/v1/"})");
  auto c = client();
  ASSERT_TRUE(c->RequestDownload(ctx, 101));
  auto downloads = requestsTo("/api/v1/download");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].at("host").as_string(), other.substr(7));
  EXPECT_EQ(requestsTo("/api/v1/login")[0].at("host").as_string(), os.url().substr(7))
      << "login uses the configured base";

  // A base that is no http(s) URL keeps the configured one.
  config(R"({"base_url": "file:///etc"})");
  // The account is unchanged, yet this check logs in again: only a new login answer can replace
  // the base learned before.
  ASSERT_TRUE(c->CheckCredentials(ctx));
  ASSERT_TRUE(c->RequestDownload(ctx, 101));
  EXPECT_EQ(requestsTo("/api/v1/download").back().at("host").as_string(), os.url().substr(7));
}

TEST_F(ClientTest, RateLimitWaitsOnceThenGivesUp) {
  auto c = client();
  // The server asks for 30 seconds, but the pause is cut to 10. A single recorded wait also shows
  // that the rate limiter let both tries through without a pause.
  fault(R"({"rate_limit": {"times": 1, "retry_after": "30"}})");
  ASSERT_TRUE(c->Search(ctx, {.Language = "en", .Query = "movie", .MovieHash = ""}));
  auto waits = timer.waits();
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0], 10s);

  // An unreadable value falls back to 2 seconds, and the second refusal ends the call instead of
  // starting another pause.
  fault(R"({"rate_limit": {"times": 2, "retry_after": "x"}})");
  auto got = c->Search(ctx, {.Language = "en", .Query = "movie", .MovieHash = ""});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrRateLimited));
  EXPECT_EQ(timer.waits().back(), 2s);

  base::Context cancelled = ctx.WithCancel();
  cancelled.Cancel();
  EXPECT_TRUE(c->Search(cancelled, {}).error().Is(base::ErrCanceled));
}

TEST_F(ClientTest, UpstreamErrorsKeepStatusAndMessage) {
  auto c = client();
  // The page is replaced by a fixed text, so no markup reaches the message, while the status is
  // kept.
  fault(R"({"html_error": 1})");
  auto got = c->Search(ctx, {});
  ASSERT_FALSE(got);
  const auto* up = got.error().Record<UpstreamError>(ErrUpstream);
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->Status, 502);
  EXPECT_EQ(up->Message, "[html error page]");

  // Takes effect on the existing client because the key is asked for through the hook at call
  // time.
  apiKey = "wrong";
  got = c->Search(ctx, {});
  EXPECT_EQ(got.error().Record<UpstreamError>(ErrUpstream)->Message, "You cannot consume this service");
}

TEST_F(ClientTest, RedirectsDropTheKeyOnAnotherHostAndStopAfterFour) {
  // Three redirects on one host, ending at the plain search path. The hop requests start with
  // another prefix, so only the final request is counted.
  auto same = client(os.url("/hop/3/same/api/v1"));
  ASSERT_TRUE(same->Search(ctx, {.Language = "en", .Query = "", .MovieHash = ""}));
  auto final = requestsTo("/api/v1/subtitles");
  ASSERT_EQ(final.size(), 1u);
  EXPECT_EQ(final[0].at("apiKey").as_string(), "standin-key");

  // One redirect to the second host: the client follows it without the key and gets a 403, but
  // still sends its agent name.
  auto other = client(os.url("/hop/1/other/api/v1"));
  auto got = other->Search(ctx, {.Language = "en", .Query = "", .MovieHash = ""});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Record<UpstreamError>(ErrUpstream)->Status, 403);
  auto last = requestsTo("/api/v1/subtitles").back();
  EXPECT_EQ(last.at("host").as_string(), otherBase().substr(7));
  EXPECT_EQ(last.at("apiKey").as_string(), "");
  EXPECT_EQ(last.at("userAgent").as_string(), "Orvo v1.2.3");

  auto c = client();
  std::string dest = dir.file("sub.srt");
  // Four redirects are the most that are followed, even to another host; the fifth ends the fetch.
  EXPECT_TRUE(c->FetchTo(ctx, os.url("/hop/4/other/files/101.srt"), dest));
  auto five = c->FetchTo(ctx, os.url("/hop/5/same/files/101.srt"), dir.file("five.srt"));
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().Message(), "opensubtitles: too many redirects");
}

TEST_F(ClientTest, FetchToChecksTheFile) {
  auto c = client();
  // The target lies in folders the test has not made, so FetchTo has to create them.
  std::string dest = dir.file("subs/7/101.en.srt");
  ASSERT_TRUE(c->FetchTo(ctx, os.url("/files/101.srt"), dest));
  EXPECT_NE(readFile(dest).find("00:00:01,000 --> 00:00:02,500"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dest + ".tmp"));
  auto fetched = requestsTo("/files/");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].at("apiKey").as_string(), "") << "files are fetched without the key";

  // The status is the one the server sent. A file refused for its size or content therefore
  // reports 200, and the message tells it apart from a failed fetch.
  struct Case {
    std::string path;
    int status;
    std::string message;
  } cases[] = {
      {"/files/104.srt", 200, "subtitle file too large"},
      {"/files/105.srt", 200, "not a subtitle file (empty or no cue timings)"},
      {"/files/999.srt", 404, "subtitle link fetch failed"},
  };
  for (const auto& k : cases) {
    std::string out = dir.file("bad.srt");
    auto got = c->FetchTo(ctx, os.url(k.path), out);
    ASSERT_FALSE(got) << k.path;
    const auto* up = got.error().Record<UpstreamError>(ErrUpstream);
    ASSERT_NE(up, nullptr) << got.error().Message();
    EXPECT_EQ(up->Status, k.status);
    EXPECT_EQ(up->Message, k.message);
    // Nothing may be left at the target after a refusal. The cases share one target name, so a
    // leftover from one would also show up in the next.
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
  }
  auto scheme = c->FetchTo(ctx, "file:///etc/passwd", dir.file("x.srt"));
  ASSERT_FALSE(scheme);
  // The client itself turns this scheme down, so the error carries no upstream record.
  EXPECT_EQ(scheme.error().Record<UpstreamError>(ErrUpstream), nullptr);
}

// Four tokens are there at the start, so the first four of six calls pass at once. The fifth and
// sixth each need a new token, and at four a second that is 250 ms apiece. The skipped wait moves
// the clock by the same 250 ms, which is what earns the token.
TEST(Limiter, FourAtOnceThenFourASecond) {
  SkipTimer timer;
  Limiter limiter(4, 4, timer);
  base::Context ctx;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(limiter.Wait(ctx));
  auto waits = timer.waits();
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0], 250ms);
  EXPECT_EQ(waits[1], 250ms);

  auto soon = ctx.WithTimeout(10ms);
  // Uses up what the bucket earns, so the next token is again 250 ms away, well beyond the 10 ms
  // timeout.
  for (int i = 0; i < 4; ++i) (void)limiter.Wait(ctx);
  EXPECT_FALSE(limiter.Wait(soon)) << "a deadline before the token fails at once";
}

}  // namespace
}  // namespace orvo::opensubtitles
