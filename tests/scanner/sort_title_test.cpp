/*
 * Pins the exact strings that titles turn into, both for sorting and for show and season
 * identifiers. The key tests also require titles that differ only in article, case or spacing to
 * share a key, while a different or absent year separates them.
 */
#include "scanner/sort_title.h"

#include <gtest/gtest.h>

#include "scanner/keys.h"

using namespace orvo::scanner;

TEST(SortTitle, Table) {
  // Numbers are padded to ten digits so that text order follows numeric order. Leading zeros are
  // dropped first, so 00000000000123 becomes 0000000123, while the eleven digits of 31415926535
  // stay as they are. Only one leading article goes, and only if something follows it: "The A
  // Team" gives "a team", "The" stays "the".
  const std::pair<std::string, std::string> cases[] = {
      {"The Matrix", "matrix"},
      {"Apollo 13", "apollo 0000000013"},
      {"Amélie", "amelie"},
      {"  The  Lord of   the Rings ", "lord of the rings"},
      {"A", "a"},
      {"The", "the"},
      {"A Beautiful Mind", "beautiful mind"},
      {"An American Tail", "american tail"},
      {"The The", "the"},
      {"The A Team", "a team"},
      {"Theory of Everything", "theory of everything"},
      {"Anatomy", "anatomy"},
      {"Chapter 007", "chapter 0000000007"},
      {"Room 000", "room 0000000000"},
      {"Pi 31415926535", "pi 31415926535"},
      {"Number 00000000000123", "number 0000000123"},
      {"2001: A Space Odyssey", "0000002001: a space odyssey"},
      {"Ça Ira", "ca ira"},
      {"Ångström Über Naïve", "angstrom uber naive"},
      {"ÉCOLE", "ecole"},
      {"Crème\tBrûlée", "creme brulee"},
      {"Смешарики", "смешарики"},
      {"Ёлки", "елки"},
      {"千と千尋の神隠し", "千と千尋の神隠し"},
      {"Straße", "straße"},
      {"Ǆemal", "ǆemal"},
      {"The Ōkami", "okami"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SortTitle(in), want) << in;
}

TEST(FoldDiacritics, RemovesNonSpacingMarksOnly) {
  // The hex escape \x81 ends at the t, which is not a hex digit.
  EXPECT_EQ(foldDiacritics("e\xCC\x81t\xC3\xA9"), "ete");  // decomposed and composed é
  EXPECT_EQ(foldDiacritics("ø"), "ø");                     // a letter of its own, not a mark
  EXPECT_EQ(foldDiacritics("한국"), "한국");               // Hangul survives NFD/NFC round trips
}

TEST(Keys, ShowAndSeason) {
  // SHA-256 of "office|2005" begins with 7f97a49a8fdcfc68.
  EXPECT_EQ(ShowKey("The Office", 2005), "show/7f97a49a8fdcfc68");
  EXPECT_EQ(ShowKey("Office", 2005), ShowKey("The Office", 2005));
  EXPECT_EQ(ShowKey("office", 2005), ShowKey("  THE  Office ", 2005));
  EXPECT_NE(ShowKey("The Office", 2005), ShowKey("The Office", 2001));
  // A missing year is hashed as "-", so it cannot equal a show with a known year.
  EXPECT_NE(ShowKey("The Office", 2005), ShowKey("The Office", std::nullopt));
  // SHA-256 of "breaking bad|-" begins with 1057741a1f747ee5.
  EXPECT_EQ(ShowKey("Breaking Bad", std::nullopt), "show/1057741a1f747ee5");
  // The season key reuses the show's hash and appends the season number; 0 is written like any
  // other number.
  EXPECT_EQ(SeasonKey("Breaking Bad", std::nullopt, 3), "season/1057741a1f747ee5/3");
  EXPECT_EQ(SeasonKey("Breaking Bad", std::nullopt, 0), "season/1057741a1f747ee5/0");
  // The server and library are put in front of the key, so the same show in two libraries gets
  // different GUIDs.
  EXPECT_EQ(ShowGUID("srv-1", 3, "The Office", 2005), "local://srv-1/3/show/7f97a49a8fdcfc68");
  EXPECT_EQ(SeasonGUID("srv-1", 3, "Breaking Bad", std::nullopt, 12), "local://srv-1/3/season/1057741a1f747ee5/12");
}
