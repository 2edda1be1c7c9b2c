/*
 * Pins the JSON body, error text and HTTP response made from a problem. Each test starts from New
 * with a status, code and title, and WithDetail and WithField return changed copies that can be
 * chained. Bodies are compared as whole strings, so key order counts.
 */
#include "problem/problem.h"

#include <gtest/gtest.h>
#include <boost/beast/http.hpp>

using orvo::problem::New;
namespace http = boost::beast::http;

TEST(Problem, EncodesKeysInFieldOrderAndLeavesOutEmptyOnes) {
  auto p = New(404, "not_found", "No such item");
  EXPECT_EQ(p.JSON(), R"({"type":"about:blank","title":"No such item","status":404,"code":"not_found"})");
  EXPECT_EQ(
      p.WithDetail("item 7 is gone").JSON(),
      R"({"type":"about:blank","title":"No such item","status":404,"detail":"item 7 is gone","code":"not_found"})");
  EXPECT_EQ(
      p.WithField("name").WithDetail("d").JSON(),
      R"({"type":"about:blank","title":"No such item","status":404,"detail":"d","code":"not_found","field":"name"})");
  // The copies leave the original untouched.
  EXPECT_TRUE(p.detail.empty());
  EXPECT_TRUE(p.field.empty());
}

TEST(Problem, EscapesMarkupCharactersInTexts) {
  auto p = New(400, "validation_failed", "a <b> & c").WithDetail("say \"hi\"\n");
  EXPECT_EQ(
      p.JSON(),
      R"({"type":"about:blank","title":"a \u003cb\u003e \u0026 c","status":400,"detail":"say \"hi\"\n","code":"validation_failed"})");
}

TEST(Problem, ErrorTextPrefersDetail) {
  auto p = New(404, "not_found", "No such item");
  EXPECT_EQ(p.Error(), "not_found: No such item");
  EXPECT_EQ(p.WithDetail("library 3").Error(), "not_found: library 3");
}

TEST(Problem, WriteSetsStatusContentTypeAndBodyWithLineFeed) {
  http::response<http::string_body> res;
  // Set beforehand so that the count of 1 below proves Write replaces the header rather than
  // adding a second.
  res.set(http::field::content_type, "text/plain");
  orvo::problem::Write(res, New(409, "conflict", "Already there"));
  EXPECT_EQ(res.result_int(), 409u);
  EXPECT_EQ(res[http::field::content_type], "application/problem+json");
  EXPECT_EQ(res.count(http::field::content_type), 1u);
  EXPECT_EQ(res.body(), R"({"type":"about:blank","title":"Already there","status":409,"code":"conflict"})"
                        "\n");
}
