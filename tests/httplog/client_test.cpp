/*
 * Exercises the HTTP client end to end against a server on the loopback. A call goes from Client
 * through the logging Transport to the CurlTransport and on to the server, whose answers come from
 * Route. The tests then check both the result handed to the caller and the log lines kept by the
 * capture handler. Each exchange writes two lines, a request and its outcome, so a redirected call
 * writes a pair per hop and the message indexes below depend on the order of calls.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "capture_log.h"
#include "httplog/client.h"
#include "httplog/curl_transport.h"
#include "httplog/transport.h"
#include "loopback_http_server.h"

namespace orvo::httplog {
namespace {

using namespace std::chrono_literals;
using orvo::testing::CaptureLog;
using Reply = orvo::testing::HttpReply;
using orvo::testing::LoopbackHttpServer;
using orvo::testing::SeenRequest;

// The routes of the local server.
Reply Route(const SeenRequest& req, int port) {
  const std::string& t = req.target;
  auto self = [&](const std::string& target) { return "http://127.0.0.1:" + std::to_string(port) + target; };
  // Matched by prefix so that a query string may follow. The Authorization header comes back in a
  // reply header, which lets a test see what was really sent.
  if (t.starts_with("/ok")) return {200, {{"X-Seen-Auth", req.header("Authorization")}}, std::string(1000, 'a')};
  if (t == "/echo") {
    return {
        200,
        {},
        req.method + " " + req.body + " auth=" + req.header("Authorization") + " type=" + req.header("Content-Type")};
  }
  if (t.starts_with("/hop/")) {
    int left = std::stoi(t.substr(5));
    // Counts down to /hop/0, which leads to /ok, so /hop/N makes N + 1 redirects: /hop/2 visits
    // /hop/1, /hop/0 and then /ok.
    return {302, {{"Location", left > 0 ? "/hop/" + std::to_string(left - 1) : "/ok"}}, ""};
  }
  if (t == "/see-other") return {303, {{"Location", "/echo"}}, ""};
  if (t == "/temporary") return {307, {{"Location", self("/echo")}}, ""};
  // Reaches the same port under another host name, which is enough to count as a different host
  // for the credential rule.
  if (t == "/elsewhere") return {302, {{"Location", "http://localhost:" + std::to_string(port) + "/echo"}}, ""};
  if (t == "/ftp") return {302, {{"Location", "ftp://127.0.0.1/file"}}, ""};
  if (t.starts_with("/slow")) return {200, {}, "late", 3000ms};
  if (t.starts_with("/big/")) return {200, {}, std::string(std::stoul(t.substr(5)), 'b')};
  if (t == "/undeclared") return {200, {}, std::string(5000, 'u'), 0ms, false};
  return {404, {}, "not found"};
}

// The call id of a "[HCl#<id>] ..." line, and the tag of an id: ids come from the process's one
// counter, so a test compares them with its own first one.
uint64_t CallID(const std::string& line) { return std::stoull(line.substr(5), nullptr, 16); }
// The reverse of CallID: 31 becomes "[HCl#1f]", and CallID skips the five characters before the
// digits and stops parsing at the bracket.
std::string Tag(uint64_t id) { return fmt::format("[HCl#{:x}]", id); }

class ClientTest : public ::testing::Test {
 protected:
  // The handler reads server.port() only when a request arrives, by which time the server is
  // constructed.
  ClientTest() : server([this](const SeenRequest& r) { return Route(r, server.port()); }) {}
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : cap->records()) out.push_back(r.message);
    return out;
  }
  LoopbackHttpServer server;
  CurlTransport pool;
  CallIDs ids;
  std::shared_ptr<CaptureLog> cap = std::make_shared<CaptureLog>();
  // Members are initialized in declaration order, so pool, ids and cap must stay above this line,
  // and client, which uses logged, below it.
  Transport logged{pool, ids, Static(base::Logger(cap)), Constant("cloud")};
  // Defaults for the whole client; individual requests below set tighter limits through their own
  // timeout and maxBody.
  Client client{logged, ClientOptions{.timeout = 10s, .maxBody = 1 << 20}};
};

TEST_F(ClientTest, GetsAndLogsMaskedLinesOverOnePooledConnection) {
  for (int i = 0; i < 3; ++i) {
    Request req;
    req.url = server.url("/ok?page=2&token=abcdef");
    req.headers = {{"Authorization", "Bearer abc"}};
    auto resp = client.Do(base::Context(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, std::string(1000, 'a'));
    EXPECT_EQ(resp->contentLength, 1000);
    // Looked up in lower case although the server sends "X-Seen-Auth", so header names must match
    // regardless of case.
    EXPECT_EQ(resp->Header("x-seen-auth"), "Bearer abc");
  }
  // Three calls over one connection show that it is kept and reused between calls.
  EXPECT_EQ(server.connections(), 1);

  auto msgs = Messages();
  ASSERT_EQ(msgs.size(), 6u);
  // The secret is replaced by as many x characters as it has, while the harmless page parameter
  // stays readable.
  std::string masked = server.url("/ok?page=2&token=xxxxxx");
  const uint64_t first = CallID(msgs[0]);
  EXPECT_EQ(msgs[0], Tag(first) + " HTTP requesting GET " + masked);
  EXPECT_TRUE(msgs[1].starts_with(Tag(first) + " HTTP/1.1 (")) << msgs[1];
  EXPECT_TRUE(msgs[1].ends_with(") 200 response from GET " + masked + ", 1 KB")) << msgs[1];
  // The last of six lines belongs to the third call, whose id is two above the first.
  EXPECT_TRUE(msgs[5].starts_with(Tag(first + 2) + " ")) << msgs[5];
}

TEST_F(ClientTest, FollowsRedirectsHopByHop) {
  Request req;
  req.url = server.url("/hop/2");
  auto resp = client.Do(base::Context(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->url, server.url("/ok"));
  auto msgs = Messages();
  ASSERT_EQ(msgs.size(), 8u);  // four hops, two lines each
  EXPECT_TRUE(msgs[1].find(") 302 response from GET " + server.url("/hop/2")) != std::string::npos) << msgs[1];
  // Each hop takes its own call id, so the fourth exchange is three above the first.
  EXPECT_EQ(msgs[6], Tag(CallID(msgs[0]) + 3) + " HTTP requesting GET " + server.url("/ok"));
}

TEST_F(ClientTest, RedirectMethodAndCredentialRules) {
  struct Case {
    std::string name, method, target, want;
  };
  // The echoed text is method, space, body, then the headers. An empty body therefore leaves two
  // spaces after GET, and the 303 case must lose its Content-Type along with the body.
  std::vector<Case> cases = {
      {"303 turns POST into GET without body", "POST", "/see-other", "GET  auth=Bearer t type="},
      {"307 repeats POST with its body", "POST", "/temporary", "POST payload auth=Bearer t type=application/json"},
      {"another host gets no credentials", "GET", "/elsewhere", "GET  auth= type="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = c.method;
    req.url = server.url(c.target);
    req.headers = {{"Authorization", "Bearer t"}};
    if (c.method == "POST") {
      req.body = "payload";
      req.headers.emplace_back("Content-Type", "application/json");
    }
    auto resp = client.Do(base::Context(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->body, c.want);
  }
}

TEST_F(ClientTest, RedirectLimitsAndSchemes) {
  Request req;
  req.url = server.url("/hop/10");  // eleven redirects
  auto tooMany = client.Do(base::Context(), req);
  ASSERT_FALSE(tooMany);
  // The tenth redirect arrives at /hop/0, whose own redirect would be the eleventh, so the error
  // names that URL and not the one first asked for.
  EXPECT_EQ(tooMany.error().Message(), "Get \"" + server.url("/hop/0") + "\": stopped after 10 redirects");

  req.url = server.url("/ftp");
  auto ftp = client.Do(base::Context(), req);
  ASSERT_FALSE(ftp);
  EXPECT_NE(ftp.error().Message().find("unsupported protocol scheme \"ftp\""), std::string::npos);

  // With -1 the redirect is not followed and is no error either: the 302 comes back as an ordinary
  // response with its Location.
  Client noFollow(logged, ClientOptions{.maxRedirects = -1});
  req.url = server.url("/hop/0");
  auto first = noFollow.Do(base::Context(), req);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 302);
  EXPECT_EQ(first->Header("Location"), "/ok");
}

TEST_F(ClientTest, TimeLimitsEndSlowCalls) {
  Request req;
  req.url = server.url("/slow?api_key=k");
  req.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto r = client.Do(base::Context(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "Get \"" + server.url("/slow?api_key=x") + "\": context deadline exceeded");
  // The server waits 3000 ms before answering, so finishing under 2500 ms proves that the limit
  // ended the call and not the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  auto msgs = Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_TRUE(msgs[1].find("failed after") != std::string::npos) << msgs[1];

  // The caller's context: a deadline, and a cancellation from another thread.
  req.timeout = 0ms;
  // The request's own timeout was zeroed above, leaving the 200 ms deadline of the context as the
  // limit under test.
  auto dl = client.Do(base::Context().WithTimeout(200ms), req);
  ASSERT_FALSE(dl);
  EXPECT_TRUE(dl.error().Is(base::ErrDeadlineExceeded)) << dl.error().Message();

  base::Context ctx = base::Context().WithCancel();
  // Cancelling the captured copy must also end the call made with ctx, so copies share one state.
  // The jthread joins by itself at the end of the test.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  start = std::chrono::steady_clock::now();
  auto cancelled = client.Do(ctx, req);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::ErrCanceled)) << cancelled.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(ClientTest, BodiesAreCapped) {
  struct Case {
    std::string target;
    std::size_t cap;
    bool ok;
  };
  // The cap is inclusive: 4096 bytes pass under a cap of 4096 and 4097 fail.
  for (const Case& c : std::vector<Case>{{"/big/4096", 4096, true},
                                         {"/big/4097", 4096, false},
                                         {"/big/3000000", 0, false},  // the client's default of 1 MiB
                                         {"/undeclared", 4096, false},
                                         {"/undeclared", 5000, true}}) {
    SCOPED_TRACE(c.target + " cap " + std::to_string(c.cap));
    Request req;
    req.url = server.url(c.target);
    req.maxBody = c.cap;
    auto r = client.Do(base::Context(), req);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrBodyTooLarge)) << r.error().Message();
      EXPECT_NE(r.error().Message().find("httplog: response body exceeds"), std::string::npos);
    }
  }
  // The head arrived, so the call is logged as answered, then fails on its body.
  auto msgs = Messages();
  // Index 3 is the outcome line of the second case, /big/4097; reordering the cases means changing
  // it.
  EXPECT_TRUE(msgs[3].find(") 200 response from GET " + server.url("/big/4097") + ", 4 KB") != std::string::npos)
      << msgs[3];
  // A call after a cut-off body still works.
  Request again;
  again.url = server.url("/ok");
  EXPECT_TRUE(client.Do(base::Context(), again));
}

TEST_F(ClientTest, RefusedConnectionIsAnError) {
  int port;
  {
    // Starting and destroying a server yields a port number on which nothing listens any more, so
    // the connection is refused.
    LoopbackHttpServer gone([](const SeenRequest&) { return Reply{}; });
    port = gone.port();
  }
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto r = client.Do(base::Context(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("Get \"http://127.0.0.1:")) << r.error().Message();
  auto msgs = Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_NE(msgs[1].find("failed after"), std::string::npos);
}

}  // namespace
}  // namespace orvo::httplog
