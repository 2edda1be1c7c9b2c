// The router's matching rules over the real HTTP server: static segments before parameters,
// fall-through to the parameter route, suffixed parameters, 405 with "Allow", plain 404.
#include "api/router.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "net_client.h"

using namespace orvo;
using namespace orvo::api;
using namespace orvo::listener::testing;

namespace {

// Answers "<pattern> <name>=<value> ..." for the route it was registered under.
listener::Handler Echo(std::string pattern, std::vector<std::string> names) {
  // Both captures are copies, because the handler runs after Echo has returned. Values follow the
  // order of names, so the "vtt" route answers "vtt partID=3 streamIndex=12".
  return [pattern, names](listener::Request& r, listener::ResponseWriter& w) {
    std::string out = pattern;
    for (const auto& n : names) out += " " + n + "=" + std::string(PathParam(r, n));
    (void)w.Write(out);
  };
}

TEST(Router, MatchingRules) {
  Router router;
  router.Add("GET", "/", Echo("root", {}));
  router.Add("GET", "/v1/libraries/{libraryID}", Echo("library", {"libraryID"}));
  router.Add("PATCH", "/v1/libraries/{libraryID}", Echo("patch-library", {"libraryID"}));
  router.Add("GET", "/v1/libraries/watch", Echo("watch", {}));
  router.Add("POST", "/v1/libraries/scan", Echo("scan-all", {}));
  router.Add("GET", "/v1/libraries/{libraryID}/items", Echo("items", {"libraryID"}));
  // The parameter takes what stands before ".vtt", so "12.vtt" gives 12. The table expects 404
  // when nothing is left (".vtt") and when the rest holds another dot ("1.2.vtt").
  router.Add("GET", "/v1/parts/{partID}/subtitles/{streamIndex}.vtt", Echo("vtt", {"partID", "streamIndex"}));
  router.Add("HEAD", "/v1/parts/{partID}/subtitles/{streamIndex}.vtt", Echo("vtt-head", {"partID", "streamIndex"}));
  // A request for index.m3u8 fits both this route and the next. The literal segment has to win,
  // while seg-3.m4s falls to {file}.
  router.Add("GET", "/v1/sessions/{sessionID}/{variant}/index.m3u8", Echo("variant", {"sessionID", "variant"}));
  router.Add("GET", "/v1/sessions/{sessionID}/{variant}/{file}", Echo("file", {"sessionID", "variant", "file"}));
  // HEAD is not registered for this path, and the table expects 405 for it: a GET route does not
  // answer HEAD. The Allow values are expected in the order GET, POST, DELETE used here.
  router.Add("GET", "/v1/tasks/{name}/run", Echo("tasks-get", {"name"}));
  router.Add("POST", "/v1/tasks/{name}/run", Echo("tasks-post", {"name"}));
  router.Add("DELETE", "/v1/tasks/{name}/run", Echo("tasks-delete", {"name"}));

  // The lambda holds router by reference; router is declared first and so is destroyed after
  // front. The TLS context has no certificate, which is enough here because the requests below are
  // plain HTTP.
  Front front([&router](listener::Request& r, listener::ResponseWriter& w) { router.Serve(r, w); },
              listener::TLSConfig(SSL_CTX_new(TLS_server_method()), SSL_CTX_free));
  front.start();

  // The allow field is compared in every row, so an empty one asserts that the reply has no Allow
  // header.
  struct Case {
    std::string method, target;
    int status;
    std::string body;   // for 200
    std::string allow;  // for 405, the Allow values joined by ","
  } cases[] = {
      {"GET", "/", 200, "root", ""},
      {"GET", "/v1/libraries/7", 200, "library libraryID=7", ""},
      {"GET", "/v1/libraries/watch", 200, "watch", ""},
      // The static route lacks GET: the parameter route takes the text.
      {"GET", "/v1/libraries/scan", 200, "library libraryID=scan", ""},
      {"POST", "/v1/libraries/scan", 200, "scan-all", ""},
      {"PATCH", "/v1/libraries/watch", 200, "patch-library libraryID=watch", ""},
      {"DELETE", "/v1/libraries/7", 405, "", "GET,PATCH"},
      {"GET", "/v1/libraries/7/items", 200, "items libraryID=7", ""},
      {"GET", "/v1/libraries/a%20b/items", 200, "items libraryID=a b", ""},
      {"GET", "/v1/libraries//items", 404, "", ""},
      {"GET", "/v1/libraries/", 404, "", ""},
      {"GET", "/v1/libraries/7/", 404, "", ""},
      {"GET", "/v1/parts/3/subtitles/12.vtt", 200, "vtt partID=3 streamIndex=12", ""},
      {"HEAD", "/v1/parts/3/subtitles/12.vtt", 200, "", ""},
      {"GET", "/v1/parts/3/subtitles/12.srt", 404, "", ""},
      {"GET", "/v1/parts/3/subtitles/1.2.vtt", 404, "", ""},
      {"GET", "/v1/parts/3/subtitles/.vtt", 404, "", ""},
      {"GET", "/v1/sessions/s1/v0/index.m3u8", 200, "variant sessionID=s1 variant=v0", ""},
      {"GET", "/v1/sessions/s1/v0/seg-3.m4s", 200, "file sessionID=s1 variant=v0 file=seg-3.m4s", ""},
      {"PUT", "/v1/tasks/backup/run", 405, "", "GET,POST,DELETE"},
      {"HEAD", "/v1/tasks/backup/run", 405, "", "GET,POST,DELETE"},
      {"GET", "/v2", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    SocketStream s(Dial(front.port));
    ASSERT_TRUE(s.write(c.method + " " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    // A reply to HEAD carries no body, so the reader is told not to expect one. That is why the
    // HEAD row wants "" although its handler writes text.
    auto r = s.readResponse(c.method == "HEAD");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r->body, c.body);
    }
    if (c.status == 404) {
      EXPECT_EQ(r->body, "404 page not found\n");
      EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    }
    std::string allow;
    // The text searched for is 9 characters long, so at moves to the start of the value. The line
    // break after the value is left in place, since the next "\r\nAllow: " begins with it. Headers
    // GET and PATCH are joined as "GET,PATCH".
    for (std::size_t at = 0; (at = r->head.find("\r\nAllow: ", at)) != std::string::npos;) {
      at += 9;
      allow += (allow.empty() ? "" : ",") + r->head.substr(at, r->head.find("\r\n", at) - at);
    }
    EXPECT_EQ(allow, c.allow);
  }
}

}  // namespace
