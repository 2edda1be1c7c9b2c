// The setup road over HTTP: the guard and the local rule, the four setup calls against the
// stand-in cloud through a real Claimer, the owner token of the setup window, unclaim, and the
// pages and fonts.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>

#include "api/setup_guard.h"
#include "api/setup_secrets.h"
#include "api_fixture.h"
#include "eventually.h"
#include "httplog/curl_transport.h"
#include "setup/claimer.h"
#include "setup/pages.h"
#include "stub_request.h"

namespace orvo::api::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using orvo::testing::Eventually;

// Header constants end in their own line break, so that they can be joined by plain concatenation.
const std::string SetupHeader = "X-Orvo-Setup: 1\r\n";
const std::string JSONType = "Content-Type: application/json\r\n";

// A body that is not JSON makes the parser throw, which fails the running test.
json::object bodyOf(const listener::testing::Response& r) { return json::parse(r.body).as_object(); }
// A missing key and a value that is no string both give "". Where absence itself matters, the
// tests ask if_contains instead.
std::string text(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

// Runs the API server with a real Claimer whose activate and deactivate callbacks only flip the
// fixture's claimed flag. Members are destroyed in reverse order, so claimer goes before the
// pages, call ids, transport and APIFixture declared above it.
class SetupRoutes : public ::testing::Test {
 protected:
  // The claimer and the pages must be in the services before f.serve(), because the /v1/setup/
  // routes are registered only when there is a claimer.
  void SetUp() override {
    f.withVerifier();
    f.claimed() = false;
    f.cfg().cloud.apiURL = f.cloud().url();
    f.cfg().cloud.appURL = "https://app.example";
    f.cfg().server.advertiseAddresses = {"192.168.1.20"};
    auto parsed = setup::Pages::Parse();
    ASSERT_TRUE(parsed) << parsed.error().Message();
    pages = std::move(*parsed);
    // The callbacks capture this, so the claimer must not outlive the fixture. The poll interval
    // of 5 ms lets an approval in the test cloud be noticed quickly.
    claimer = std::make_unique<setup::Claimer>(
        setup::ClaimerOptions{.cfg = f.cfg(),
                              .id = f.id(),
                              .http = http,
                              .callIDs = ids,
                              .version = "1.2.3",
                              .log = base::Logger(std::make_shared<orvo::testing::CaptureLog>()),
                              .ctx = base::Context(),
                              .activate = [this](const config::Credential&) -> base::Result<void> {
                                f.claimed() = true;
                                return {};
                              },
                              .deactivate = [this] { f.claimed() = false; },
                              .pollInterval = 5ms});
    f.services().claimer = claimer.get();
    f.services().pages = pages.get();
    // The flag is read at each call, so a test can turn HTTPS on while the server runs. It is
    // atomic because the server may read it from another thread.
    f.services().net.HTTPSReady = [this] { return https.load(); };
    f.serve();
  }

  // Sends what the guard wants to see: the setup header on each call and the JSON type on POST
  // only. Tests of the guard itself build their Call by hand, so that they can leave one of these
  // out.
  listener::testing::Response setupCall(const std::string& method, const std::string& target,
                                        const std::string& body = "", const std::string& extra = "") {
    std::string headers = SetupHeader + extra;
    if (method == "POST") headers += JSONType;
    return f.send({method, target, headers, body});
  }
  listener::testing::Response ownerToken(const std::string& secret) {
    return setupCall("POST", "/v1/setup/owner-token", json::serialize(json::object{{"setupSecret", secret}}));
  }

  APIFixture f;
  httplog::CurlTransport http;
  httplog::CallIDs ids;
  std::unique_ptr<setup::Pages> pages;
  std::unique_ptr<setup::Claimer> claimer;
  std::atomic<bool> https{false};
};

// Several refusals share status 403, so the title is what tells which check answered. A row with
// an empty title expects no problem body at all.
TEST_F(SetupRoutes, GuardRefusesInItsOrder) {
  struct Case {
    const char* name;
    Call call;
    int status;
    std::string title;
  };
  const std::string status = "/v1/setup/status";
  const std::string token = "/v1/setup/owner-token";
  // This is also a 403, but it comes from the handler: seeing it proves that the guard let the
  // call through, which "{}" with a good content type must achieve.
  const std::string notClaimed = "Server is not claimed yet";  // the owner-token route got past the guard
  const std::vector<Case> cases{
      {"no setup header", {"GET", status, "", ""}, 403, "Setup calls need the X-Orvo-Setup header"},
      {"setup header not 1",
       {"GET", status, "X-Orvo-Setup: true\r\n", ""},
       403,
       "Setup calls need the X-Orvo-Setup header"},
      {"GET needs no content type", {"GET", status, SetupHeader, ""}, 200, ""},
      {"POST without content type", {"POST", token, SetupHeader, "{}"}, 415, "Setup calls are application/json"},
      {"POST as text",
       {"POST", token, SetupHeader + "Content-Type: text/plain\r\n", "{}"},
       415,
       "Setup calls are application/json"},
      {"JSON with a charset, in capitals",
       {"POST", token, SetupHeader + "Content-Type: Application/JSON; charset=utf-8\r\n", "{}"},
       403,
       notClaimed},
      {"origin null", {"GET", status, SetupHeader + "Origin: null\r\n", ""}, 403, "Setup is same-origin only"},
      {"origin on another port",
       {"GET", status, SetupHeader + "Origin: http://127.0.0.1:8080\r\n", ""},
       403,
       "Setup is same-origin only"},
      {"origin that is no URL", {"GET", status, SetupHeader + "Origin: ::\r\n", ""}, 403, "Setup is same-origin only"},
      {"same origin", {"GET", status, SetupHeader + "Origin: http://127.0.0.1\r\n", ""}, 200, ""},
      {"same-site fetch",
       {"GET", status, SetupHeader + "Sec-Fetch-Site: same-site\r\n", ""},
       403,
       "Setup is same-origin only"},
      {"cross-site fetch",
       {"GET", status, SetupHeader + "Sec-Fetch-Site: cross-site\r\n", ""},
       403,
       "Setup is same-origin only"},
      {"same-origin fetch", {"GET", status, SetupHeader + "Sec-Fetch-Site: same-origin\r\n", ""}, 200, ""},
      {"typed address", {"GET", status, SetupHeader + "Sec-Fetch-Site: none\r\n", ""}, 200, ""},
      {"a public name", {"GET", status, SetupHeader, "", "orvo.example.com"}, 403, "Setup is local only"},
      {"a public name, same origin",
       {"GET", status, SetupHeader + "Origin: http://rebound.example\r\n", "", "rebound.example"},
       403,
       "Setup is local only"},
      {"a LAN name", {"GET", status, SetupHeader, "", "nas.local:41400"}, 200, ""},
  };
  for (const Case& c : cases) {
    auto r = f.send(c.call);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.body;
    EXPECT_EQ(ProblemTitle(r), c.title) << c.name;
  }
}

// Three things must hold together: the call is not relayed, the peer has a loopback, private or
// link-local address, and the Host is a local name or address. Most refused rows break just one of
// them.
TEST(SetupCallIsLocal, PeersAndHostNames) {
  // The last two values form the server's own zone, hash26.standin.test, which the host names in
  // the table are built on.
  const config::Credential cred{"sid", "owner", "hash26", "standin.test"};
  struct Case {
    std::string peer;
    bool relayed;
    std::string host;
    bool claimed;
    bool want;
  };
  // With a credential, exactly one label may stand before the zone:
  // 192-168-1-4.hash26.standin.test passes, while a.b.hash26.standin.test and the bare zone do
  // not. Without a credential the first is refused too. A local suffix counts only at the end of
  // the name, so nas.local.example.com fails, but a closing dot as in "box.internal." is accepted.
  const std::vector<Case> cases{
      {"127.0.0.1:5000", false, "127.0.0.1:41400", false, true},
      {"[::1]:5000", false, "[::1]:41400", false, true},
      {"192.168.1.9:5000", false, "192.168.1.4:41400", false, true},
      {"10.0.0.9:5000", false, "localhost:41400", false, true},
      {"169.254.3.3:5000", false, "nas", false, true},
      {"[fe80::1]:5000", false, "nas.lan", false, true},
      {"192.168.1.9:5000", false, "box.home.arpa", false, true},
      {"192.168.1.9:5000", false, "box.internal.", false, true},
      {"192.168.1.9:5000", false, "MyHost.Example.Org", false, true},  // this host's own name
      {"192.168.1.9:5000", false, "192-168-1-4.hash26.standin.test:41400", true, true},
      {"192.168.1.9:5000", false, "192-168-1-4.hash26.standin.test:41400", false, false},
      {"192.168.1.9:5000", false, "a.b.hash26.standin.test", true, false},
      {"192.168.1.9:5000", false, "hash26.standin.test", true, false},
      {"192.168.1.9:5000", false, "example.com", false, false},
      {"192.168.1.9:5000", false, "nas.local.example.com", false, false},
      {"192.168.1.9:5000", false, "", false, false},
      {"203.0.113.7:5000", false, "127.0.0.1", false, false},  // a public peer
      {"", true, "127.0.0.1", false, false},                   // the relay
      {"127.0.0.1:5000", true, "localhost", false, false},     // the relay, even from loopback
  };
  for (const Case& c : cases) {
    StubRequest r(c.peer, c.relayed);
    // An empty host leaves the header out altogether, and such a call is expected to be refused.
    if (!c.host.empty()) r.header.Set("Host", c.host);
    EXPECT_EQ(SetupCallIsLocal(r, c.claimed ? &cred : nullptr, "myhost.example.org"), c.want)
        << c.peer << " " << c.host << (c.relayed ? " relayed" : "");
  }
}

// Routes() also lists routes that are not registered, with the flag false, so the flag has to be
// checked and not just the presence of a path.
TEST_F(SetupRoutes, RoutesNeedAClaimerButThePagesDoNot) {
  std::map<std::string, bool> registered;
  for (const auto& r : f.server().Routes())
    registered[std::string(r.method) + " " + std::string(r.path)] = r.registered;
  // Indexing the map yields false for a route that is not listed, so a missing route fails in the
  // same way as an unregistered one.
  for (const char* route :
       {"GET /", "GET /setup", "GET /setup/fonts/{file}", "GET /v1/setup/status", "POST /v1/setup/claim/start",
        "POST /v1/setup/claim", "POST /v1/setup/owner-token", "POST /v1/server/unclaim"})
    EXPECT_TRUE(registered[route]) << route;

  // This is a copy: clearing its claimer leaves the fixture's running server as it was.
  Services bare = f.services();
  bare.claimer = nullptr;
  Server without(bare);
  for (const auto& r : without.Routes()) {
    std::string path(r.path);
    if (path == "/" || path.starts_with("/setup")) {
      EXPECT_TRUE(r.registered) << path;
    }
    if (path.starts_with("/v1/setup/")) {
      EXPECT_FALSE(r.registered) << path;
    }
  }
}

// Walks one server through unclaimed, waiting_approval, claimed and back to unclaimed. Each step
// relies on the state left by the one before, so the calls cannot be reordered.
TEST_F(SetupRoutes, ClaimThroughARequestThenUnclaim) {
  auto root = f.get("/");
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.header("Location"), "/setup");

  // An empty body, a name of the wrong type and an overlong body share one answer. The third is
  // well-formed JSON, so only its length of over 17000 characters can be the reason. None of them
  // may file a request: the status below is still "unclaimed".
  EXPECT_EQ(ProblemTitle(setupCall("POST", "/v1/setup/claim/start", "")), "Invalid JSON body");
  EXPECT_EQ(ProblemTitle(setupCall("POST", "/v1/setup/claim/start", R"({"name": 5})")), "Invalid JSON body");
  EXPECT_EQ(ProblemTitle(setupCall("POST", "/v1/setup/claim/start", "{\"name\": \"" + std::string(17000, 'a') + "\"}")),
            "Invalid JSON body");
  EXPECT_EQ(ProblemTitle(ownerToken("x")), "Server is not claimed yet");
  EXPECT_EQ(bodyOf(setupCall("GET", "/v1/setup/status")).at("state"), "unclaimed");

  // The name holds <, & and > so that the landing page's escaping can be checked further down.
  auto first = setupCall("POST", "/v1/setup/claim/start", R"({"name": "<Den & Co>"} trailing text is never read)");
  ASSERT_EQ(first.status, 200) << first.body;
  auto started = bodyOf(first);
  EXPECT_EQ(text(started, "setupSecret").size(), 43u);
  EXPECT_NE(text(started, "approveUrl").find("/approve/" + text(started, "code")), std::string::npos);
  EXPECT_TRUE(text(started, "expiresAt").ends_with("Z"));
  // The same request again: its code, but the secret went only to the caller that filed it.
  auto again = bodyOf(setupCall("POST", "/v1/setup/claim/start", R"({"name": "<Den & Co>"})"));
  EXPECT_EQ(again.at("code"), started.at("code"));
  EXPECT_EQ(again.if_contains("setupSecret"), nullptr);
  auto waiting = bodyOf(setupCall("GET", "/v1/setup/status"));
  EXPECT_EQ(waiting.at("state"), "waiting_approval");
  EXPECT_EQ(waiting.at("code"), started.at("code"));
  EXPECT_EQ(waiting.at("expiresAt"), started.at("expiresAt"));

  // The repeated start returned the same code, so approving whatever the cloud lists approves that
  // request. It makes owner-1 the owner.
  auto requests = f.cloud().call("GET", "/__admin/claim-requests");
  for (const auto& r : requests.at("claimRequests").as_array())
    f.cloud().approveClaimRequest(std::string(r.at("id").as_string()), "owner-1");
  // The claimer learns of the approval by polling, so the test has to wait. All later steps need
  // the open window, hence ASSERT.
  ASSERT_TRUE(Eventually([&] { return claimer->SetupWindowOpen(); }));

  auto claimed = bodyOf(setupCall("GET", "/v1/setup/status"));
  EXPECT_EQ(claimed.at("state"), "claimed");
  EXPECT_EQ(claimed.at("httpsReady"), false);
  EXPECT_EQ(claimed.at("relayConnected"), false);
  // No direct URL is given while HTTPS is not ready. Once the flag is set, the next status call
  // carries it, built from the advertised address, the server hash and the zone.
  EXPECT_EQ(claimed.if_contains("directUrl"), nullptr);
  https = true;
  EXPECT_EQ(text(bodyOf(setupCall("GET", "/v1/setup/status")), "directUrl"),
            "https://192-168-1-20." + text(claimed, "serverHash") + ".standin.test:41400");

  EXPECT_EQ(ProblemTitle(setupCall("POST", "/v1/setup/claim/start", "{}")), "This server is already claimed");
  // A wrong secret gets the same answer as a closed window, although the window is open here.
  // Failed tries do not close it: the right secret still works just below.
  EXPECT_EQ(ProblemTitle(ownerToken("")), "The setup window has closed");
  EXPECT_EQ(ProblemTitle(ownerToken(text(started, "setupSecret") + "x")), "The setup window has closed");
  auto owner = ownerToken(text(started, "setupSecret"));
  ASSERT_EQ(owner.status, 200) << owner.body;
  std::string bearer = "Authorization: Bearer " + text(bodyOf(owner), "token") + "\r\n";
  EXPECT_FALSE(text(bodyOf(owner), "expiresAt").empty());

  // The landing page shows the claimed name as text.
  auto landing = f.get("/");
  EXPECT_EQ(landing.status, 200);
  EXPECT_EQ(landing.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(landing.body.find("<h1>&lt;Den &amp; Co&gt;</h1>"), std::string::npos);
  // The raw name must appear nowhere in the page, not only outside the heading.
  EXPECT_EQ(landing.body.find("<Den"), std::string::npos);

  // The owner token acts for the owner once the grant has arrived.
  f.grant("owner-1", "owner");
  EXPECT_EQ(f.get("/v1/libraries", bearer).status, 200);
  // Unclaim is authorised by the owner's bearer token and is sent without the setup header that
  // the /v1/setup/ calls need.
  auto unclaim = f.send({"POST", "/v1/server/unclaim", bearer, ""});
  EXPECT_EQ(unclaim.status, 204) << unclaim.body;
  EXPECT_FALSE(f.cfg().Claimed());
  EXPECT_EQ(f.get("/").status, 302);
  EXPECT_EQ(bodyOf(setupCall("GET", "/v1/setup/status")).at("state"), "unclaimed");
  // The secret that worked before is now answered by the state check, as on a server that was
  // never claimed.
  EXPECT_EQ(ProblemTitle(ownerToken(text(started, "setupSecret"))), "Server is not claimed yet");
}

TEST_F(SetupRoutes, ClaimWithACode) {
  struct Case {
    std::string token;
    int status;
    std::string title, detail;
  };
  // The first three codes fail on their form: the prefix must be a lowercase "oc-" with nothing
  // before it. A bare "oc-" passes that check and is refused by the cloud, whose error code and
  // message are joined into the detail.
  const std::vector<Case> cases{
      {" oc-1", 400, "Claim code must look like oc-…", ""},
      {"OC-1", 400, "Claim code must look like oc-…", ""},
      {"", 400, "Claim code must look like oc-…", ""},
      {"oc-", 400, "Claim rejected", "invalid_claim_token — claim token is unknown or used"},
  };
  for (const Case& c : cases) {
    auto r = setupCall("POST", "/v1/setup/claim", json::serialize(json::object{{"claimToken", c.token}}));
    EXPECT_EQ(r.status, c.status) << c.token << r.body;
    EXPECT_EQ(ProblemTitle(r), c.title) << c.token;
    if (!c.detail.empty()) {
      EXPECT_EQ(text(bodyOf(r), "detail"), c.detail);
    }
  }
  // A refused code records nothing for the page.
  EXPECT_EQ(bodyOf(setupCall("GET", "/v1/setup/status")).at("state"), "unclaimed");

  // The blanks around the name are there to be trimmed: the server ends up named "Attic".
  auto r =
      setupCall("POST", "/v1/setup/claim",
                json::serialize(json::object{{"claimToken", f.cloud().claimCode("owner-2")}, {"name", " Attic "}}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto cred = bodyOf(r);
  EXPECT_EQ(text(cred, "serverId"), f.id().serverID);
  EXPECT_EQ(cred.at("ownerUserId"), "owner-2");
  EXPECT_EQ(cred.at("directZone"), "standin.test");
  EXPECT_EQ(f.cfg().ServerName(), "Attic");
  EXPECT_EQ(ProblemTitle(ownerToken("wrong")), "The setup window has closed");
  // With a code there is no request to file, so the secret arrives in the claim's own reply and
  // opens the window at once.
  EXPECT_EQ(ownerToken(text(cred, "setupSecret")).status, 200);
  EXPECT_EQ(ProblemTitle(setupCall("POST", "/v1/setup/claim", R"({"claimToken": "oc-again"})")),
            "This server is already claimed");
}

TEST_F(SetupRoutes, CloudAndLocalFailures) {
  // Nothing listens there.
  f.cfg().cloud.apiURL = "http://127.0.0.1:1";
  auto start = setupCall("POST", "/v1/setup/claim/start", "{}");
  EXPECT_EQ(start.status, 502);
  EXPECT_EQ(ProblemTitle(start), "Could not reach the Orvo cloud");
  EXPECT_EQ(text(bodyOf(start), "detail"), "Check the server's internet connection and try again.");
  // A failed start is remembered for the page as state "error" with a code, whereas a refused
  // claim code leaves the state "unclaimed".
  auto status = bodyOf(setupCall("GET", "/v1/setup/status"));
  EXPECT_EQ(status.at("state"), "error");
  EXPECT_EQ(status.at("errorCode"), "cloud_unreachable");

  // The cloud takes the code, but config.toml cannot be written: 500, and still unclaimed.
  f.cfg().cloud.apiURL = f.cloud().url();
  // A non-empty directory takes the file's name. It can be neither opened for writing nor replaced
  // by renaming a file over it, and unlike permission bits this also holds for root.
  std::filesystem::remove(f.dataDir() + "/config.toml");
  std::filesystem::create_directories(f.dataDir() + "/config.toml/keep");
  auto r =
      setupCall("POST", "/v1/setup/claim", json::serialize(json::object{{"claimToken", f.cloud().claimCode("o")}}));
  // A local failure is a 500 with a general title, to be told apart from the 502 for an
  // unreachable cloud.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ProblemTitle(r), "Internal error");
  EXPECT_FALSE(f.cfg().Claimed());
}

TEST_F(SetupRoutes, PagesAndFonts) {
  // The page is fetched without the setup header, since the guard's header rule does not apply to
  // it.
  auto page = f.get("/setup");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  // The page has the claim state written into it, as checked below, so a cached copy could show an
  // old state. The font may be kept for a year: 365 days of 86400 seconds are 31536000.
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(
      page.header("Content-Security-Policy"),
      "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; img-src 'self' "
      "data:; font-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
  EXPECT_NE(page.body.find("\"claimed\":false"), std::string::npos);
  EXPECT_NE(page.body.find("\"serverHash\":\"" + *f.id().ServerHash() + "\""), std::string::npos);

  auto font = f.get("/setup/fonts/instrument-sans-latin-wght-normal.woff2");
  EXPECT_EQ(font.status, 200);
  EXPECT_EQ(font.header("Content-Type"), "font/woff2");
  EXPECT_EQ(font.header("Cache-Control"), "public, max-age=31536000, immutable");
  // This is the exact size of the font in bytes, so replacing the font means changing the number.
  EXPECT_EQ(font.body.size(), 30092u);
  auto missing = f.get("/setup/fonts/other.woff2");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
}

// The secret of a filed request goes to its filer once, opens only the window that request
// opened, gives way to a code claim's secret, and nothing opens after the secrets are forgotten.
TEST(SetupSecrets, OpenOnlyTheWindowOfTheirClaim) {
  api::SetupSecrets secrets;
  auto first = secrets.FileRequest("req-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 43u);
  // The repeat is a success that holds an empty string, not an error.
  EXPECT_EQ(secrets.FileRequest("req-1"), std::string());  // a repeat learns nothing
  EXPECT_TRUE(secrets.Opens("req-1", *first));
  EXPECT_FALSE(secrets.Opens("req-1", *first + "x"));
  EXPECT_FALSE(secrets.Opens("req-2", *first));
  EXPECT_FALSE(secrets.Opens("", *first));  // a code claim opened the window

  auto second = secrets.FileRequest("req-2");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  // Only the latest request's secret is held: filing req-2 makes the secret of req-1 useless, even
  // for req-1.
  EXPECT_FALSE(secrets.Opens("req-1", *first));
  EXPECT_TRUE(secrets.Opens("req-2", *second));

  // New is static and leaves secrets untouched; the value counts only once ClaimedWithCode has
  // been given it. From then on the empty request id, which stands for a code claim, is the one
  // that opens.
  auto code = api::SetupSecrets::New();
  ASSERT_TRUE(code);
  secrets.ClaimedWithCode(*code);
  EXPECT_TRUE(secrets.Opens("", *code));
  EXPECT_FALSE(secrets.Opens("req-2", *second));
  // An empty secret must fail even when the id is the right one.
  EXPECT_FALSE(secrets.Opens("", ""));

  secrets.Forget();
  EXPECT_FALSE(secrets.Opens("", *code));
  // With nothing held any more, an empty secret must not pass as equal to the empty state.
  EXPECT_FALSE(secrets.Opens("", ""));
}

}  // namespace
}  // namespace orvo::api::testing
