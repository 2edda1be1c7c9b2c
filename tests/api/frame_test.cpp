// The frame over the real HTTP server: its public routes, router rules, CORS, request ids and
// the access log.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "api/router.h"
#include "api_fixture.h"

using namespace orvo;
using namespace orvo::api;
using namespace orvo::api::testing;

namespace {

// Checks what surrounds the handlers: the public health and identity answers, how unknown paths
// and wrong methods are refused, which origins get CORS headers, and what the access log says.
// Each test starts its own server through the fixture, changes configuration or services before
// serve() where it needs to, sends requests one after another and reads headers, body or captured
// log lines. Because each fixture counts requests from 1, the ids in the log follow from the order
// of the calls.
boost::json::object jsonOf(const listener::testing::Response& r) { return boost::json::parse(r.body).as_object(); }

TEST(Frame, HealthAndIdentityWhileUnclaimedAndClaimed) {
  APIFixture f;
  f.serve();
  auto health = f.get("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("Content-Type"), "application/json");
  // The exact bytes matter: keys sorted, an empty commit still present, and a newline at the end.
  // That makes 70 bytes, the size the access log test expects.
  EXPECT_EQ(health.body, R"({"commit":"","service":"orvo-server","status":"ok","version":"1.2.3"})"
                         "\n");

  auto unclaimed = jsonOf(f.get("/v1/server"));
  EXPECT_EQ(unclaimed.at("claimed"), false);
  EXPECT_EQ(unclaimed.at("serverHash"), boost::json::value(*f.id().ServerHash()));
  EXPECT_EQ(unclaimed.at("serverId"), boost::json::value(f.id().serverID));
  EXPECT_EQ(unclaimed.at("port"), f.cfg().server.port);
  // Unlike the health answer, identity leaves out a commit that is empty, and the zone until a
  // claim supplies one.
  EXPECT_FALSE(unclaimed.contains("commit"));
  EXPECT_FALSE(unclaimed.contains("directZone"));

  // The claim is applied while the server runs, and the next request must already show it: name,
  // hash and zone come from the claim instead of the values above.
  ASSERT_TRUE(f.cfg().ApplyClaim("Den", config::Credential{f.id().serverID, "owner-1", "claimedhash", "zone.test"}));
  auto claimed = jsonOf(f.get("/v1/server"));
  EXPECT_EQ(claimed.at("claimed"), true);
  EXPECT_EQ(claimed.at("name"), "Den");
  EXPECT_EQ(claimed.at("serverHash"), "claimedhash");
  EXPECT_EQ(claimed.at("directZone"), "zone.test");
}

TEST(Frame, PortComesFromTheNetworkRuntimeWhenItKnowsIt) {
  APIFixture f;
  // Set before serve(); the runtime's port wins over the configured one.
  f.services().net.Port = [] { return 40999; };
  f.services().build.Commit = "abc123";
  f.serve();
  auto identity = jsonOf(f.get("/v1/server"));
  EXPECT_EQ(identity.at("port"), 40999);
  EXPECT_EQ(identity.at("commit"), "abc123");
}

// An allowed origin's OPTIONS is answered 204 even for /nowhere, so it never gets the router's
// 404. OPTIONS from an origin not on the list gets the usual 405 or 404, while a plain GET from it
// still succeeds but without CORS headers.
TEST(Frame, MethodsPathsAndCORS) {
  APIFixture f;
  f.serve();
  const std::string dev = "Origin: http://localhost:5173\r\n";
  const std::string app = "Origin: https://app.orvo.app\r\n";
  const std::string other = "Origin: https://evil.test\r\n";
  struct Case {
    Call call;
    int status;
    std::string allow;  // the Allow header, "" = none
    bool cors;          // Access-Control-Allow-Origin is the request's origin
    bool exposes;       // Access-Control-Expose-Headers is set
    std::string contentType;
  } cases[] = {
      {{"HEAD", "/v1/server", "", ""}, 405, "GET", false, false, ""},
      {{"POST", "/healthz", dev, ""}, 405, "GET", true, true, ""},
      {{"GET", "/nowhere", "", ""}, 404, "", false, false, "text/plain; charset=utf-8"},
      {{"GET", "/nowhere", app, ""}, 404, "", true, true, "text/plain; charset=utf-8"},
      {{"GET", "/healthz/", "", ""}, 404, "", false, false, "text/plain; charset=utf-8"},
      {{"OPTIONS", "/nowhere", dev, ""}, 204, "", true, false, ""},
      {{"OPTIONS", "/v1/server", app, ""}, 204, "", true, false, ""},
      {{"OPTIONS", "/v1/server", other, ""}, 405, "GET", false, false, ""},
      {{"OPTIONS", "/nowhere", other, ""}, 404, "", false, false, "text/plain; charset=utf-8"},
      {{"GET", "/v1/server", other, ""}, 200, "", false, false, "application/json"},
      {{"GET", "/v1/server", dev, ""}, 200, "", true, true, "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.method + " " + c.call.target + " " + c.call.headers);
    auto r = f.send(c.call);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Allow"), c.allow);
    // Cuts the origin out of the header line: 8 characters of name, colon and space in front, 2 of
    // line ending behind. For the localhost origin the line has 31 characters, so 21 are taken.
    std::string origin = c.call.headers.empty() ? "" : c.call.headers.substr(8, c.call.headers.size() - 10);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.cors ? origin : "");
    EXPECT_EQ(r.header("Vary"), c.cors ? "Origin" : "");
    EXPECT_EQ(r.header("Access-Control-Expose-Headers"),
              c.exposes ? "Content-Range, Accept-Ranges, Content-Length" : "");
    EXPECT_EQ(r.header("Content-Type"), c.contentType);
    if (c.status == 405 || c.status == 204) {
      EXPECT_EQ(r.body, "");
    }
  }
  auto preflight = f.send({"OPTIONS", "/v1/prefs", dev + "Access-Control-Request-Private-Network: true\r\n", ""});
  EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "GET, HEAD, POST, PUT, PATCH, DELETE");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "Authorization, Content-Type");
  EXPECT_EQ(preflight.header("Access-Control-Max-Age"), "600");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Private-Network"), "true");
  // The private network header answers a request for it and is absent otherwise.
  EXPECT_EQ(f.send({"OPTIONS", "/v1/prefs", dev, ""}).header("Access-Control-Allow-Private-Network"), "");
}

TEST(Frame, AConfiguredAppURLIsOneMoreOrigin) {
  APIFixture f;
  f.cfg().cloud.appURL = "http://127.0.0.1:8088";
  f.serve();
  EXPECT_EQ(f.get("/healthz", "Origin: http://127.0.0.1:8088\r\n").header("Access-Control-Allow-Origin"),
            "http://127.0.0.1:8088");
}

TEST(Frame, RequestIdsAndAccessLogLines) {
  APIFixture f;
  f.serve();
  // Ids are logged in hexadecimal: 255 requests here make the next one number 256, printed as
  // #100.
  for (int i = 0; i < 255; ++i) f.get("/healthz");
  f.get("/healthz?token=secret1&x=2", "Referer: http://10.0.0.2/p?t=abc\r\n");
  // The client port can differ between connections, so the prefix stops before it.
  auto requests = f.logs().starting("Request: [127.0.0.1:");
  auto completed = f.logs().starting("Completed: [127.0.0.1:");
  ASSERT_EQ(requests.size(), 256u);
  ASSERT_EQ(completed.size(), 256u);
  EXPECT_TRUE(requests.front().message.ends_with("(Loopback)] GET /healthz (1 live) #1")) << requests.front().message;
  const std::string& last = requests.back().message;
  // The token's 7 characters become 7 x's, while x=2 stays readable.
  EXPECT_TRUE(last.ends_with("(Loopback)] GET /healthz?token=xxxxxxx&x=2 (1 live) #100")) << last;
  const std::string& done = completed.back().message;
  EXPECT_NE(done.find("] 200 GET /healthz?token=xxxxxxx&x=2 #100 "), std::string::npos) << done;
  EXPECT_TRUE(done.ends_with("ms 70 bytes")) << done;
  // The header dump (VERBOSE) masks the Referer's query values.
  auto dumps = f.logs().starting("Request headers: #100 ");
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_NE(dumps[0].message.find("Referer => http://10.0.0.2/p?t=xxx"), std::string::npos) << dumps[0].message;
  EXPECT_EQ(dumps[0].message.find("abc"), std::string::npos);
}

TEST(Frame, NotFoundAndMethodNotAllowedAreLoggedWithTheirStatus) {
  APIFixture f;
  f.serve();
  f.get("/nowhere");
  // The route exists for GET, so DELETE gives 405 with an empty body, logged as 0 bytes; refused
  // requests use up ids like others.
  f.send({"DELETE", "/v1/server", "", ""});
  auto completed = f.logs().starting("Completed: ");
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_NE(completed[0].message.find("] 404 GET /nowhere #1 "), std::string::npos) << completed[0].message;
  EXPECT_NE(completed[1].message.find("] 405 DELETE /v1/server #2 "), std::string::npos) << completed[1].message;
  EXPECT_TRUE(completed[1].message.ends_with(" 0 bytes")) << completed[1].message;
}

}  // namespace
