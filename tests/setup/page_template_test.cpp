// The page templates: which tags render how, and which texts do not parse.
#include "setup/page_template.h"

#include <gtest/gtest.h>

namespace orvo::setup {
namespace {

TEST(PageTemplate, RendersValuesEscapedRawAndParts) {
  // The part ends in a newline, so the case with two parts expects one after each of them. The
  // spaces around the tags are copied as plain text.
  auto part = PageTemplate::Parse("<i>{{ name }}</i>\n");
  ASSERT_TRUE(part) << part.error().Message();
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"plain text, {single} braces", "plain text, {single} braces"},
      {"<p>{{name}}</p>", "<p>&lt;b&gt;&quot;Tom&apos;s&quot; &amp; co&lt;/b&gt;</p>"},
      {"<script>{{{name}}}</script>", "<script><b>\"Tom's\" & co</b></script>"},
      {"  {{> part}}  {{>part}}",
       "  <i>&lt;b&gt;&quot;Tom&apos;s&quot; &amp; co&lt;/b&gt;</i>\n  <i>&lt;b&gt;&quot;Tom&apos;s&quot; &amp; "
       "co&lt;/b&gt;</i>\n"},
      {"[{{missing}}{{> nopart}}{{{missing}}}]", "[]"},
      {"{{empty}}|{{raw}}", "|{{name}}"},
  };
  // The value of raw looks like a tag and must come back unchanged, so inserted values are not
  // parsed again. missing has no entry and renders as nothing, just like the empty value.
  const PageTemplate::Values values{{"name", "<b>\"Tom's\" & co</b>"}, {"empty", ""}, {"raw", "{{name}}"}};
  for (const Case& c : cases) {
    auto t = PageTemplate::Parse(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->Render(values, [&](std::string_view n) { return n == "part" ? &*part : nullptr; }), c.want) << c.text;
  }
}

// Unclosed tags, blank names and the other Mustache forms fail in Parse, so such a text never gets
// as far as Render.
TEST(PageTemplate, RejectsTagsItCannotRender) {
  for (std::string_view text : {"a {{name", "a {{{name}}", "{{}}", "{{  }}", "{{> }}", "{{#list}}x{{/list}}",
                                "{{^none}}x{{/none}}", "{{! note }}", "{{=<% %>=}}", "{{&name}}"}) {
    EXPECT_FALSE(PageTemplate::Parse(text)) << text;
  }
}

}  // namespace
}  // namespace orvo::setup
