// The reply helpers: path ids, times, query values and the JSON body decoder.
#include "api/reply.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "stub_request.h"

using namespace orvo;
using namespace orvo::api;

namespace {

TEST(Reply, ParseID) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {
      {"1", 1},    {"+7", 7}, {"007", 7},  {"9223372036854775807", INT64_MAX}, {"0", {}},
      {"-3", {}},  {"", {}},  {"12a", {}}, {"9223372036854775808", {}},        {" 1", {}},
      {"+-1", {}}, {"+", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseID(c.text), c.want) << c.text;
}

TEST(Reply, ISO) {
  EXPECT_EQ(iso(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(iso(999), "1970-01-01T00:00:00Z");
  EXPECT_EQ(iso(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(iso(-1000), "1969-12-31T23:59:59Z");
  EXPECT_EQ(iso(1773000000123), "2026-03-08T20:00:00Z");
}

TEST(Reply, FreeTextQuery) {
  struct Case {
    std::string query;
    std::string want;  // "!" = refused
  } cases[] = {
      {"q=matrix", "matrix"},  {"q=%20the+matrix%20", "the matrix"},
      {"q=a&q=b", "a"},        {"x=1", ""},
      {"q=caf%C3%A9", "café"}, {"q=a%00b", "!"},
      {"q=a%09b", "!"},        {"q=a%7Fb", "!"},
      {"q=a%1Fb", "!"},        {"q=%0Aab%0A", "ab"},  // trimmed first
  };
  for (const auto& c : cases) {
    api::testing::StubRequest r("127.0.0.1:1", false, c.query);
    auto got = freeTextQuery(r, "q");
    if (c.want == "!") {
      ASSERT_FALSE(got) << c.query;
      EXPECT_EQ(got.error().status, 400);
      EXPECT_EQ(got.error().code, "validation_failed");
      EXPECT_EQ(got.error().title, "q must not contain control characters");
      EXPECT_EQ(got.error().field, "q");
    } else {
      ASSERT_TRUE(got) << c.query;
      EXPECT_EQ(*got, c.want) << c.query;
    }
  }
}

TEST(Reply, DecodeObject) {
  struct Case {
    std::string body;
    std::optional<std::string> want;  // the object serialised
  } cases[] = {
      {R"({"a":1})", R"({"a":1})"},
      {R"( {"a":1} trailing garbage)", R"({"a":1})"},
      {"null", "{}"},
      {"", {}},
      {"   ", {}},
      {"[1]", {}},
      {"\"text\"", {}},
      {"{\"a\":", {}},
      {"nope", {}},
  };
  for (const auto& c : cases) {
    auto got = decodeObject(c.body);
    if (!c.want) {
      EXPECT_FALSE(got) << c.body;
    } else {
      ASSERT_TRUE(got) << c.body;
      EXPECT_EQ(boost::json::serialize(*got), *c.want) << c.body;
    }
  }
}

}  // namespace
