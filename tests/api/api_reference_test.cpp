// docs/api.md is the route table in words: every route's method, path and access class, in the
// table's order. When the table changes, the test writes the new text to build/api.md; copy it
// over docs/api.md.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "api_fixture.h"

using namespace orvo::api;
using namespace orvo::api::testing;

namespace {

std::string_view accessText(Access a) {
  switch (a) {
    case Access::Public: return "public";
    case Access::Setup: return "setup guard";
    case Access::TokenPart: return "part token";
    case Access::TokenAssets: return "assets token";
    case Access::TokenPartOrAssets: return "part or assets token";
    case Access::TokenSession: return "session token";
    case Access::TokenDiag: return "diagnostics token";
    case Access::BodyToken: return "cloud token in the body";
    case Access::Socket: return "bearer in the first message";
    case Access::Bearer: return "bearer";
    case Access::Owner: return "owner";
  }
  return "?";
}

constexpr std::string_view kHead =
    "# API reference\n"
    "\n"
    "Every route of the server, in the order of its route table (`src/api/routes.cpp`). A test\n"
    "compares this file with the table; when a route changes it writes the new text to\n"
    "`build/api.md`, to be copied here.\n"
    "\n"
    "Access classes:\n"
    "\n"
    "- public: anyone.\n"
    "- setup guard: a local caller (loopback, private or link-local address, not through the relay,\n"
    "  with a local Host name).\n"
    "- bearer: `Authorization: Bearer TOKEN`, a cloud token or a local session token of a user with\n"
    "  a grant on this server.\n"
    "- owner: a bearer token of the server's owner.\n"
    "- part token, assets token, session token, diagnostics token: an asset token in the `token`\n"
    "  query parameter, minted for that part (`part:ID`), for artwork (`assets`), for that playback\n"
    "  session (`session:ID`) or for diagnostics (`diag`).\n"
    "- cloud token in the body: the cloud token is the request's JSON field `token`.\n"
    "- bearer in the first message: the events socket's first message carries the token.\n"
    "\n"
    "| Method | Path | Access |\n"
    "|---|---|---|\n";

std::string reference(const std::vector<RouteInfo>& routes) {
  std::string out(kHead);
  for (const auto& r : routes)
    out += "| " + std::string(r.method) + " | `" + std::string(r.path) + "` | " + std::string(accessText(r.access)) +
           " |\n";
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(APIReference, DocsMatchTheRouteTable) {
  APIFixture f;
  Server server(f.services());
  std::string want = reference(server.Routes());
  std::string docPath = std::string(ORVO_SOURCE_DIR) + "/docs/api.md";
  std::string have = readFile(docPath);
  if (have != want) {
    std::string fresh = std::string(ORVO_BINARY_DIR) + "/api.md";
    std::ofstream(fresh, std::ios::binary) << want;
    ADD_FAILURE() << docPath << " differs from the route table; the table's text is in " << fresh << ": copy it over "
                  << docPath;
  }
}

}  // namespace
