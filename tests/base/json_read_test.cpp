/*
 * Reads JSON into plain structs through JSONFields and checks values, defaults and error texts.
 * One helper parses the text, hands each field to the reader and asks for the outcome at the end,
 * so a wrong type surfaces there and not at the field's own call. Most tests go through that
 * helper; the last calls the parser directly.
 */
#include "base/json_read.h"

#include <gtest/gtest.h>

namespace orvo::base {
namespace {

struct Limit {
  std::string Codec;
  int MaxLevel = 0;
};

// The initial values are what a missing or null key leaves behind. The optional fields can also
// tell "not given" from false or 0.
struct Record {
  std::string Name;
  int Count = 0;
  int64_t Big = 0;
  double Rate = 0;
  bool Flag = false;
  std::optional<bool> Choice;
  std::optional<int> Pick;
  std::vector<std::string> Tags;
  std::vector<Limit> Limits;
  std::string InnerName;
};

Result<Record> read(std::string_view text) {
  auto doc = ParseJSON(text);
  if (!doc) return Fail(doc.error());
  Record r;
  JSONFields f(*doc);
  // The order of these calls matters to the error test: when several fields are wrong, the one
  // read first here is reported, wherever it stands in the text.
  f.Text("name", r.Name);
  f.Integer("count", r.Count);
  f.Integer("big", r.Big);
  f.Number("rate", r.Rate);
  f.Boolean("flag", r.Flag);
  f.Boolean("choice", r.Choice);
  f.Integer("pick", r.Pick);
  f.Texts("tags", r.Tags);
  // Runs once for each list element with a reader of its own, which lets an error name its place,
  // as in limits[0].maxLevel.
  f.Objects("limits", r.Limits, [](JSONFields& lf, Limit& l) {
    lf.Text("codec", l.Codec);
    lf.Integer("maxLevel", l.MaxLevel);
  });
  f.Object("inner", [&](JSONFields& inf) { inf.Text("name", r.InnerName); });
  // The field calls return nothing that is checked here, so r may be half filled until this
  // passes.
  if (auto ok = f.Outcome(); !ok) return Fail(ok.error());
  return r;
}

TEST(JSONFields, ReadsKeysInAnyLetterCaseAndIgnoresUnknownOnes) {
  // The big value is 2^53 + 1, which a double cannot hold; read through one it would come back as
  // 9007199254740992.
  auto r = read(R"({"NAME": "a", "Count": 3, "big": 9007199254740993, "rate": 23.976, "FLAG": true,
                    "choice": false, "pick": -1, "tags": ["x", "y"], "other": {"deep": [1]},
                    "limits": [{"CODEC": "h264", "maxlevel": 51}, {}], "inner": {"Name": "b"}})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Name, "a");
  EXPECT_EQ(r->Count, 3);
  EXPECT_EQ(r->Big, 9007199254740993);
  EXPECT_DOUBLE_EQ(r->Rate, 23.976);
  EXPECT_TRUE(r->Flag);
  EXPECT_EQ(r->Choice, false);
  EXPECT_EQ(r->Pick, -1);
  EXPECT_EQ(r->Tags, (std::vector<std::string>{"x", "y"}));
  ASSERT_EQ(r->Limits.size(), 2u);
  EXPECT_EQ(r->Limits[0].Codec, "h264");
  EXPECT_EQ(r->Limits[0].MaxLevel, 51);
  // An empty object still adds an element, with its defaults.
  EXPECT_EQ(r->Limits[1].Codec, "");
  EXPECT_EQ(r->InnerName, "b");
}

TEST(JSONFields, LastMatchingKeyWinsAndNullLeavesTheField) {
  // The two spellings of name match the same field, and the later one in the text wins.
  auto r = read(R"({"name": "first", "Name": "second", "count": null, "choice": null, "pick": null, "tags": null})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Name, "second");
  EXPECT_EQ(r->Count, 0);
  EXPECT_FALSE(r->Choice.has_value());
  EXPECT_FALSE(r->Pick.has_value());
  EXPECT_TRUE(r->Tags.empty());
}

TEST(JSONFields, WrongTypesFailTheDocumentWithTheirPath) {
  struct Case {
    std::string_view text, error;
  };
  // The range cases lie just outside their field's type: 3000000000 is above the int limit of
  // 2147483647, and 18446744073709551615 is 2^64 - 1, too large for int64_t. Even 5.0 is refused
  // as an integer, since the number's written form counts and not only its value.
  const Case cases[] = {
      {R"({"count": 5.1})", "count: want an integer, got 5.1"},
      {R"({"count": 5.0})", "count: want an integer, got 5"},
      {R"({"count": "5"})", "count: want an integer, got text"},
      {R"({"count": 3000000000})", "count: want an integer in range, got 3000000000"},
      {R"({"big": 18446744073709551615})", "big: want an integer in range, got 18446744073709551615"},
      {R"({"name": 1})", "name: want text, got 1"},
      {R"({"flag": "yes"})", "flag: want true or false, got text"},
      {R"({"rate": true})", "rate: want a number, got true"},
      {R"({"tags": ["a", 2]})", "tags[1]: want text, got 2"},
      {R"({"tags": "a"})", "tags: want a list of text, got text"},
      {R"({"limits": [{"maxLevel": 5.1}]})", "limits[0].maxLevel: want an integer, got 5.1"},
      {R"({"limits": [1]})", "limits[0]: want an object, got 1"},
      {R"({"limits": {}})", "limits: want a list, got an object"},
      {R"({"inner": {"name": []}})", "inner.name: want text, got a list"},
      {R"([1])", "want an object, got a list"},
      {R"({"count": 5.1, "name": 2})", "name: want text, got 2"},  // the first error read is kept
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.error) << c.text;
  }
}

TEST(ParseJSON, MalformedTextNamesTheByte) {
  // A missing value, an unclosed object, empty text, and text after a complete document.
  for (std::string_view text : {"{\"a\": }", "{", "", "{} x"}) {
    auto r = ParseJSON(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().Message().starts_with("invalid JSON at byte ")) << r.error().Message();
  }
  // White space around the document is allowed, unlike the trailing x above.
  EXPECT_TRUE(ParseJSON(" {\"a\": [1, 2.5]} \n"));
}

}  // namespace
}  // namespace orvo::base
