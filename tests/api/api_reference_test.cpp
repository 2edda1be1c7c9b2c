// docs/api.md is the route table in words: every route's method, path and access class, in the
// table's order, then each route's request and answer written by hand. When the table changes,
// the test writes the new text (with the hand-written half kept) to build/api.md; copy it over
// docs/api.md. Every route of the table has its own heading in the hand-written half, and no
// heading names a route the table lacks.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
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
    "Each route's query parameters, body fields and answer are under [Requests and\n"
    "answers](#requests-and-answers), after the table.\n"
    "\n"
    "| Method | Path | Access |\n"
    "|---|---|---|\n";

// The heading that opens the hand-written half.
constexpr std::string_view kDetailsHeading = "\n## Requests and answers\n";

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

// The hand-written half of the text: from its heading to the end; empty when it is missing.
std::string_view details(std::string_view doc) {
  auto at = doc.find(kDetailsHeading);
  return at == std::string_view::npos ? std::string_view() : doc.substr(at);
}

// The routes the hand-written half has headings for, as "METHOD PATH": a heading is
// "### METHOD `PATH`" or, for routes that answer alike, "### GET, HEAD `PATH`".
std::set<std::string> documentedRoutes(std::string_view text) {
  std::set<std::string> out;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("### ")) continue;
    auto open = line.find(" `"), close = line.rfind('`');
    if (open == std::string::npos || close <= open + 2) {
      ADD_FAILURE() << "a route heading without a path: " << line;
      continue;
    }
    std::string path = line.substr(open + 2, close - open - 2);
    std::istringstream methods(line.substr(4, open - 4));
    for (std::string m; std::getline(methods, m, ',');) {
      if (m.starts_with(' ')) m.erase(0, 1);
      out.insert(m + " " + path);
    }
  }
  return out;
}

TEST(APIReference, DocsMatchTheRouteTable) {
  APIFixture f;
  Server server(f.services());
  std::string want = reference(server.Routes());
  std::string docPath = std::string(ORVO_SOURCE_DIR) + "/docs/api.md";
  std::string have = readFile(docPath);
  std::string_view written = details(have);
  EXPECT_FALSE(written.empty()) << docPath << " has no section \"Requests and answers\"";
  if (have.substr(0, have.size() - written.size()) != want) {
    std::string fresh = std::string(ORVO_BINARY_DIR) + "/api.md";
    std::ofstream(fresh, std::ios::binary) << want << written;
    ADD_FAILURE() << docPath << " differs from the route table; the table's text is in " << fresh << ": copy it over "
                  << docPath;
  }
}

TEST(APIReference, EveryRouteHasItsRequestAndAnswer) {
  APIFixture f;
  Server server(f.services());
  std::set<std::string> routes;
  for (const auto& r : server.Routes()) routes.insert(std::string(r.method) + " " + std::string(r.path));
  std::set<std::string> documented = documentedRoutes(details(readFile(std::string(ORVO_SOURCE_DIR) + "/docs/api.md")));
  for (const auto& r : routes) EXPECT_TRUE(documented.contains(r)) << "docs/api.md has no heading for " << r;
  for (const auto& d : documented) EXPECT_TRUE(routes.contains(d)) << "docs/api.md documents " << d << ", no route";
}

}  // namespace
