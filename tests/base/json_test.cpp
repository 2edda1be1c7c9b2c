#include "base/json.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

using namespace orvo::base;

TEST(FormatNumber, IntegersAndShortestDecimals) {
  struct Case {
    double v;
    std::string want;
  };
  const Case cases[] = {{10.0, "10"}, {0.1, "0.1"},    {1.5, "1.5"},   {-3.0, "-3"},
                        {0.0, "0"},   {1e21, "1e+21"}, {1e-7, "1e-7"}, {123456789.0, "123456789"}};
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.v), c.want) << c.v;
}

TEST(WriteJSON, CanonicalFormSortsKeysWithoutHTMLEscapes) {
  boost::json::value v = {{"z", 1}, {"a", {{"y", "<&>"}, {"b", 2.5}}}, {"m", boost::json::array{1, "x\n"}}};
  EXPECT_EQ(WriteJSON(v, true), R"({"a":{"b":2.5,"y":"<&>"},"m":[1,"x\n"],"z":1})");
  EXPECT_EQ(WriteJSON(v), R"({"z":1,"a":{"y":"<&>","b":2.5},"m":[1,"x\n"]})");
  EXPECT_EQ(WriteJSON(boost::json::value("\xe2\x80\xa8")), R"("\u2028")");
}

// Names from old disks are often Latin-1: each byte that is no valid UTF-8 becomes U+FFFD, the
// valid text around it stays, and the document parses.
TEST(WriteJSON, InvalidUTF8BecomesReplacementCharactersThatParse) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"latin-1 name", "Caf\xE9.mkv", "Caf" + fffd + ".mkv"},
      {"lone continuation byte", "a\x80z", "a" + fffd + "z"},
      {"cut sequence", "a\xE2\x82", "a" + fffd + fffd},
      {"cut sequence before text",
       "\xE2\x82"
       "A",
       fffd + fffd + "A"},
      {"overlong form", "\xC0\xAF", fffd + fffd},
      {"overlong three bytes", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"encoded surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"0xFF", "\xFF", fffd},
      {"valid neighbours kept", "\xC3\xA9\xFF\xF0\x9F\x8E\xAC", "\xC3\xA9" + fffd + "\xF0\x9F\x8E\xAC"},
  };
  for (const Case& c : cases) {
    boost::json::object o;
    o[c.in] = c.in;  // keys go through the same writer
    std::string text = WriteJSON(o, true);
    boost::system::error_code ec;
    boost::json::value back = boost::json::parse(text, ec);
    ASSERT_FALSE(ec) << c.name << ": " << ec.message();
    const boost::json::object& parsed = back.as_object();
    ASSERT_EQ(parsed.size(), 1u) << c.name;
    EXPECT_EQ(std::string(parsed.begin()->key()), c.want) << c.name;
    EXPECT_EQ(std::string(parsed.begin()->value().as_string()), c.want) << c.name;
  }
}

// Escapes inside and at the ends of plain runs, large integers, and the HTML-safe form with and
// without markup characters.
TEST(WriteJSON, EscapesAmidPlainTextAndHTMLSafeForm) {
  boost::json::value v = {{"k",
                           "a\"b\\c\x01"
                           "d\te"},
                          {"n", boost::json::array{INT64_MIN, UINT64_MAX, 0}}};
  EXPECT_EQ(WriteJSON(v), R"({"k":"a\"b\\c\u0001d\te","n":[-9223372036854775808,18446744073709551615,0]})");
  EXPECT_EQ(WriteJSON(boost::json::value("\"")), R"("\"")");
  EXPECT_EQ(WriteJSONHTMLSafe(boost::json::value("plain")), R"("plain")");
  EXPECT_EQ(WriteJSONHTMLSafe(boost::json::value("<a&b>")), R"("\u003ca\u0026b\u003e")");
}

TEST(JSONWriter, SeparatorsNestingAndTheSameTextAsAValue) {
  boost::json::value v = {{"a<b", boost::json::array{1, boost::json::array{}, {{"k", nullptr}}, "x&y"}},
                          {"e", boost::json::object{}},
                          {"n", -0.5},
                          {"u", 18446744073709551615ull},
                          {"t", true}};
  for (bool htmlSafe : {false, true}) {
    std::string text;
    JSONWriter o(text, htmlSafe);
    o.BeginObject();
    o.Key("a<b").BeginArray();
    o.Value(1);
    o.BeginArray();
    o.EndArray();
    o.BeginObject();
    o.Key("k").ValueOrNull(std::optional<int>());
    o.EndObject();
    o.Value("x&y");
    o.EndArray();
    o.Key("e").BeginObject();
    o.EndObject();
    o.Key("n").Value(-0.5);
    o.Key("u").Value(uint64_t(18446744073709551615ull));
    o.Key("t").Value(true);
    o.EndObject();
    EXPECT_EQ(text, htmlSafe ? WriteJSONHTMLSafe(v) : WriteJSON(v)) << htmlSafe;
  }
}
