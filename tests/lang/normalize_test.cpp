#include "lang/normalize.h"

#include <gtest/gtest.h>

#include "lang/iso639.h"

using orvo::lang::Iso639Preferred;
using orvo::lang::Normalize;

TEST(Normalize, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      // Names of the built-in table, any case.
      {"English", "en"},
      {"BRAZILIAN", "pt-BR"},
      {"norwegian", "no"},
      {"ukrainian", "uk"},
      // Tags in any case and with underscores.
      {"pt_br", "pt-BR"},
      {"PT-br", "pt-BR"},
      {"en-us", "en-US"},
      {"zh-hant-tw", "zh-Hant-TW"},
      {"sr_latn", "sr-Latn"},
      // Three-letter codes, terminological and bibliographic, become two-letter ones.
      {"eng", "en"},
      {"ENG", "en"},
      {"fre", "fr"},
      {"fra", "fr"},
      {"ger", "de"},
      {"jpn", "ja"},
      {"chi", "zh"},
      {"por-BR", "pt-BR"},
      // Deprecated codes take their replacements; a code with no two-letter form stays.
      {"iw", "he"},
      {"in", "id"},
      {"tlh", "tlh"},
      {"haw", "haw"},
      // Nothing recognisable.
      {"", ""},
      {"und", ""},
      {"UND", ""},
      {"Unknown", ""},
      {"und-US", ""},
      {"xx", ""},
      {"xxx", ""},
      {"englisch", ""},
      {"en--us", ""},
      {"-", ""},
      {"x-private", ""},
      {"français", ""},
  };
  for (auto& c : cases) EXPECT_EQ(Normalize(c.in), c.want) << c.in;
}

TEST(Iso639, KnowsTheListsOfIsoCodes) {
  EXPECT_EQ(Iso639Preferred("eng"), "en");
  EXPECT_EQ(Iso639Preferred("ger"), "de");
  EXPECT_EQ(Iso639Preferred("deu"), "de");
  EXPECT_EQ(Iso639Preferred("de"), "de");
  EXPECT_EQ(Iso639Preferred("yue"), "yue");
  EXPECT_FALSE(Iso639Preferred("xx"));
  EXPECT_FALSE(Iso639Preferred(""));
}
