#include "logmask/mask.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

namespace orvo::logmask {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(LogmaskToken, OneXPerByte) {
  EXPECT_EQ(Token(""), "");
  EXPECT_EQ(Token("abc"), "xxx");
  EXPECT_EQ(Token("é"), "xx");  // bytes, not characters
}

TEST(LogmaskBearer, Table) {
  const Case cases[] = {
      {"Bearer abcdefghijklmnopqrst", "Bearer xxxxxxxxxxxxxxxxxxxx"},
      {"BEARER abc", "BEARER xxx"},
      {"Basic dXNlcjpwYXNz", "Basic xxxxxxxxxxxx"},
      {"Digest a b", "Digest xxx"},
      {"token t0k", "token xxx"},
      {"Weird secret", "xxxxxxxxxxxx"},
      {"nospace", "xxxxxxx"},
      {"Bearer ", "xxxxxxx"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Bearer(c.in), c.want) << c.in;
}

TEST(LogmaskQuery, Table) {
  const Case cases[] = {
      {"page=2&API_KEY=abcd&token=xyz", "page=2&API_KEY=xxxx&token=xxx"},
      {"justtext", "justtext"},
      {"", ""},
      {"token&page=1", "token&page=1"},
      {"ticket=t1&x-media-token=abc", "ticket=xx&x-media-token=xxx"},
      {"access_token=a%20b", "access_token=xxxxx"},  // encoded length
      // Names that end in a secret word are secret too.
      {"client_secret=s3&refresh_token=rt&db_password=pw&client_key=k",
       "client_secret=xx&refresh_token=xx&db_password=xx&client_key=x"},
      {"a=1&b=2", "a=1&b=2"},
      {"&token=1&&", "&token=x&&"},
      {"token=", "token="},
      {"token=a=b", "token=xxx"},
  };
  for (const auto& c : cases) EXPECT_EQ(Query(c.in), c.want) << c.in;
}

TEST(LogmaskURLString, Table) {
  const Case cases[] = {
      {"https://user:secret@example.test/a?b=1&token=abc#frag",
       "https://xxxx:xxxxxx@example.test/a?b=1&token=xxx#frag"},
      {"https://example.test/path/file.mkv", "https://example.test/path/file.mkv"},
      {"https://user@example.test/", "https://xxxx@example.test/"},
      {"https://user:@example.test/", "https://xxxx:@example.test/"},
      {"/v1/items?X-Media-Token=abcdef&x=1", "/v1/items?X-Media-Token=xxxxxx&x=1"},
      // Does not parse (blank, bad escape): only the part after "?" is touched.
      {"not a url%zz?api_key=k3y&q=a b", "not a url%zz?api_key=xxx&q=a b"},
      {"plain words", "plain words"},
      {"/healthz", "/healthz"},
      {"//user@example.test/a", "//xxxx@example.test/a"},
      {"https://example.test/p?refresh_token=rt", "https://example.test/p?refresh_token=xx"},
  };
  for (const auto& c : cases) EXPECT_EQ(URLString(c.in), c.want) << c.in;
}

TEST(LogmaskURL, AbsentAndParsed) {
  EXPECT_EQ(URL(nullptr), "");
  auto u = boost::urls::parse_uri("http://a:b@h.test/x?key=123");
  ASSERT_TRUE(u);
  EXPECT_EQ(URL(&*u), "http://x:x@h.test/x?key=xxx");
}

TEST(LogmaskHeaderValue, Table) {
  struct H {
    std::string name, value, want;
  };
  const H cases[] = {
      {"Authorization", "Bearer abc", "Bearer xxx"},
      {"proxy-authorization", "Basic abcd", "Basic xxxx"},
      {"Cookie", "a=b; c=d", "xxxxxxxx"},
      {"X-Orvo-Token", "tok", "xxx"},
      {"Set-Cookie", "s=1", "xxx"},
      {"Accept", "application/json", "application/json"},
      {"Referer", "http://192.168.1.5:8080/player?t=abc&x", "http://192.168.1.5:8080/player?t=xxx&x"},
      {"referer", "https://app.test/watch/42", "https://app.test/watch/42"},
  };
  for (const auto& c : cases) EXPECT_EQ(HeaderValue(c.name, c.value), c.want) << c.name;
}

TEST(LogmaskHeaders, SortedAndMasked) {
  EXPECT_EQ(Headers({}), "");
  HeaderList h = {{"Cookie", "sid=1"}, {"Accept", "text/html"}, {"Accept", "*/*"}};
  EXPECT_EQ(Headers(h), "Accept => text/html, */* / Cookie => xxxxx");
}

TEST(LogmaskArgs, Table) {
  struct A {
    std::vector<std::string> in, want;
  };
  const A cases[] = {
      {{"api_key=value", "my-token=value", "key=value", "monkey=value"},
       {"api_key=xxxxx", "my-token=xxxxx", "key=xxxxx", "monkey=value"}},
      {{"-api_key=value", "token=", "passwd=pw", "client_secret=s"},
       {"-api_key=value", "token=", "passwd=xx", "client_secret=x"}},
      {{"-headers", "Authorization: Bearer abc\r\nAccept: */*\r\n"},
       {"-headers", "Authorization: Bearer xxx\r\nAccept: */*\r\n"}},
      {{"-headers", "X-Api-Key:  k1 \r\n"}, {"-headers", "X-Api-Key: xx\r\n"}},
      {{"-i", "https://h.test/v.mkv?token=abc&x=1"}, {"-i", "https://h.test/v.mkv?token=xxx&x=1"}},
      {{"-c:v", "libx264", "out.mp4"}, {"-c:v", "libx264", "out.mp4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Args(c.in), c.want);
}

TEST(LogmaskShellJoin, Quoting) {
  EXPECT_EQ(ShellJoin("ffmpeg", {"", "a b", "x?y", "a&b", "it's", "plain-1.mkv"}),
            "ffmpeg '' 'a b' 'x?y' 'a&b' 'it'\\''s' plain-1.mkv");
  EXPECT_EQ(ShellJoin("/usr/bin/my tool", {}), "'/usr/bin/my tool'");
}

TEST(LogmaskCommand, MasksThenQuotes) {
  EXPECT_EQ(Command("ffprobe", {"-headers", "Cookie: a=b\r\n", "-i", "http://h.test/a b?apikey=12"}),
            "ffprobe -headers 'Cookie: xxx\r\n' -i 'http://h.test/a b?apikey=xx'");
}

}  // namespace
}  // namespace orvo::logmask
