/*
 * Checks the client's pure helpers without a server: building the query string, reading the retry
 * header, turning an error body into a message, parsing search results and deciding whether
 * credentials survive a redirect. Most tests walk a table of inputs and wanted results, so a new
 * rule usually means a new row. The same rules show up end to end in the client's own tests.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "opensubtitles/client.h"

namespace orvo::opensubtitles {
namespace {

using namespace std::chrono_literals;

// Pairs are sorted by name and those with an empty value dropped; if none is left, even the
// question mark goes. Values are lowered before they are escaped, which is why the hex digits in
// %C3%A9 stay upper case.
TEST(EncodeQuery, SortsLowersAndEscapes) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> params;
    std::string want;
  } cases[] = {
      {{{"languages", "EN"}, {"query", "The Movie"}, {"moviehash", ""}}, "?languages=en&query=the+movie"},
      {{{"query", ""}, {"languages", ""}, {"moviehash", ""}}, ""},
      {{{"query", "Amélie & co/2?"}}, "?query=am%C3%A9lie+%26+co%2F2%3F"},
      {{{"query", "a"}, {"moviehash", "8E24"}, {"languages", "pt-br"}}, "?languages=pt-br&moviehash=8e24&query=a"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeQuery(c.params), c.want);
}

// Two seconds is the fallback for an empty, zero, negative or unreadable header, not a lower
// bound: "1" still gives one second. Above ten the value is cut, so "30" gives ten.
TEST(RetryAfter, ClampsToTwoToTenSeconds) {
  struct Case {
    std::string header;
    std::chrono::seconds want;
  } cases[] = {{"", 2s}, {"0", 2s}, {"-3", 2s}, {"soon", 2s}, {"1", 1s}, {"7", 7s}, {"10", 10s}, {"30", 10s}};
  for (const auto& c : cases) EXPECT_EQ(retryAfterOf(c.header), c.want) << c.header;
}

// A JSON message wins only when it is not empty; otherwise the raw body is used, trimmed and cut
// to 200 characters. An HTML page is recognised whatever the case of its tags.
TEST(UpstreamOf, MessageFromJSONThenHTMLThenCutBody) {
  std::string longBody(300, 'x');
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"  plain failure \n", "plain failure"},
      {longBody, std::string(200, 'x')},
      {"<!doctype html><HTML><body>Bad gateway</body></HTML>", "[html error page]"},
      {R"({"message":"Invalid file_id"})", "Invalid file_id"},
      {R"({"message":""})", R"({"message":""})"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto err = upstreamOf(502, c.body);
    const auto* rec = err.Record<UpstreamError>(ErrUpstream);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Status, 502);
    EXPECT_EQ(rec->Message, c.want);
  }
}

TEST(ParseSearch, KeepsEntriesWithAFileAndOrdersHashMatchesThenDownloads) {
  // Builds one search entry. A negative id gives an empty file list, and extra is added inside the
  // attributes.
  auto entry = [](int64_t id, int downloads, bool hash, const std::string& extra = "") {
    std::string files = id < 0 ? "[]" : R"([{"file_id":)" + std::to_string(id) + R"(,"file_name":"f.srt"}])";
    return R"({"attributes":{"download_count":)" + std::to_string(downloads) + R"(,"moviehash_match":)" +
           (hash ? "true" : "false") + R"(,"files":)" + files + extra + "}}";
  };
  std::string body = R"({"data":[)" + entry(1, 5, false) + "," + entry(2, 50, false) + "," + entry(-1, 999, true) +
                     "," + entry(0, 999, true) + "," + entry(3, 1, true) + "," + entry(4, 50, false) + "," +
                     entry(5, 7, false, R"(,"upload_date":"2024-05-01T10:00:00Z","uploader":{"name":"ann"})") + "]}";
  auto got = parseSearch(body);
  std::vector<int64_t> ids;
  for (const auto& r : got) ids.push_back(r.FileID);
  // The entries with no file and with file id 0 would sort first by hash and downloads, but are
  // dropped. Entry 3 leads on its hash match despite one download; 2 and 4 tie at 50 and keep
  // their input order.
  EXPECT_EQ(ids, (std::vector<int64_t>{3, 2, 4, 5, 1}));
  EXPECT_EQ(got[3].UploadedAtMs, 1714557600000);
  EXPECT_EQ(got[3].Uploader, "ann");
  EXPECT_EQ(got[4].UploadedAtMs, 0);
}

// Host and port must match, with host case ignored. Going from http to https on the same host
// keeps the credentials although the default port changes; the way back drops them.
TEST(Redirects, CredentialsStayWithTheFirstHostAndNeverDowngrade) {
  struct Case {
    std::string from, to;
    bool want;
  } cases[] = {
      {"http://127.0.0.1:80/a", "http://127.0.0.1:80/b", true},
      {"http://127.0.0.1:80/a", "http://127.0.0.2:80/b", false},
      {"http://127.0.0.1:80/a", "http://127.0.0.1:81/b", false},
      {"https://Api.Example/a", "https://api.example/b", true},
      {"https://api.example/a", "http://api.example/b", false},
      {"http://api.example/a", "https://api.example/b", true},
      {"http://api.example/a", "ftp://api.example/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(keepsCredentials(c.from, c.to), c.want) << c.from << " -> " << c.to;
}

}  // namespace
}  // namespace orvo::opensubtitles
