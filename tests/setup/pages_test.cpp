// The setup and landing pages render with every value escaped for where it lands.
#include "setup/pages.h"

#include <gtest/gtest.h>

namespace orvo::setup {
namespace {

// One value with a script end tag, a new script, both kinds of quote and an ampersand, so
// attribute, text and script each have something to escape.
const std::string Hostile = "</script><script>alert(1)</script>\"'&<b>";

TEST(Pages, SetupPageEscapesByContext) {
  auto pages = Pages::Parse();
  ASSERT_TRUE(pages) << pages.error().Message();
  // AppURL ends in the real character U+2028, a line separator that older JavaScript did not
  // accept inside a string literal.
  auto html = (*pages)->Setup({.AppURL = "https://app.example/\u2028",
                               .Name = Hostile,
                               .ServerID = "sid",
                               .ServerHash = "<hash>",
                               .DirectZone = "",
                               .Version = "0.1.0&beta",
                               .Claimed = true});
  ASSERT_TRUE(html) << html.error().Message();
  // Attribute: the name field's value.
  EXPECT_NE(html->find("value=\"&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;&quot;&apos;&amp;&lt;b&gt;\""),
            std::string::npos);
  // Text: the footer.
  EXPECT_NE(html->find("orvo-server 0.1.0&amp;beta · <code>&lt;hash&gt;</code>"), std::string::npos);
  // Script: JSON that no value can close or break out of.
  auto cfg = html->find("const CFG = ");
  ASSERT_NE(cfg, std::string::npos);
  // Takes the rest of the CFG line. Without a newline after it the length is far too large, and
  // substr stops at the end of the page.
  std::string line = html->substr(cfg, html->find('\n', cfg) - cfg);
  EXPECT_NE(
      line.find(R"("name":"\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e\"'\u0026\u003cb\u003e")"),
      std::string::npos)
      << line;
  EXPECT_NE(line.find(R"("appUrl":"https://app.example/\u2028")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("claimed":true)"), std::string::npos) << line;
  // The only script end is the page's own.
  EXPECT_EQ(html->find("</script>"), html->rfind("</script>"));
  // Fails if the hostile name reaches the page unescaped in any of its contexts.
  EXPECT_EQ(html->find("alert(1)</script>"), std::string::npos);
}

TEST(Pages, LandingPageEscapesTheName) {
  auto pages = Pages::Parse();
  ASSERT_TRUE(pages);
  auto html = (*pages)->Landing({.Title = Hostile,
                                 .Lede = "Lede",
                                 .Version = "0.1.0",
                                 .Href = "https://app.example/?a=1&b=2",
                                 .Cta = "Open Orvo"});
  ASSERT_TRUE(html);
  const std::string escaped = "&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;&quot;&apos;&amp;&lt;b&gt;";
  EXPECT_NE(html->find("<title>" + escaped + " — Orvo Server</title>"), std::string::npos);
  EXPECT_NE(html->find("<h1>" + escaped + "</h1>"), std::string::npos);
  // The ampersand is escaped inside the attribute too; a browser turns it back into a=1&b=2 when
  // it reads the link.
  EXPECT_NE(html->find("href=\"https://app.example/?a=1&amp;b=2\""), std::string::npos);
  EXPECT_NE(html->find("orvo-server 0.1.0"), std::string::npos);
  // No script at all is expected on this page, so even an opening tag is a failure.
  EXPECT_EQ(html->find("<script"), std::string::npos);
}

TEST(Pages, FontsAreServedByTheirExactNameOnly) {
  auto display = Font("bricolage-grotesque-latin-opsz-normal.woff2");
  ASSERT_TRUE(display);
  // The sizes are exact byte counts, so exchanging a font file means changing its number here.
  // wOF2 is the signature at the start of a WOFF2 file.
  EXPECT_EQ(display->size(), 76888u);
  EXPECT_TRUE(display->starts_with("wOF2"));
  ASSERT_TRUE(Font("instrument-sans-latin-wght-normal.woff2"));
  EXPECT_EQ(Font("instrument-sans-latin-wght-normal.woff2")->size(), 30092u);
  for (const char* bad : {"", "missing.woff2", "../setup.html", "LICENSE-instrument-sans.txt", "setup.html"})
    EXPECT_FALSE(Font(bad)) << bad;
}

}  // namespace
}  // namespace orvo::setup
