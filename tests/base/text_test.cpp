/*
 * Pins the text and time helpers to exact output: quoting, durations, timestamps in UTC and local
 * time, parsing, truncation, trimming and case folding. Most tests are tables of pure calls. The
 * local time test is the exception, as it changes the TZ variable of the whole process and has to
 * put it back.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

using namespace orvo::base;
using namespace std::chrono_literals;

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x80\x8b", R"("\u200b")"},  // zero-width space is not printable
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(FormatDuration, GoForms) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  const Case cases[] = {
      {0ns, "0s"},           {1ns, "1ns"},          {1500ns, "1.5µs"}, {850ms, "850ms"}, {1500ms, "1.5s"},
      {62345ms, "1m2.345s"}, {2h + 5min, "2h5m0s"}, {-2s, "-2s"},      {120s, "2m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(FormatTimes, UTCWithMillis) {
  // 1772874303042 ms splits into 1772874303 s and 42 ms, and the fraction is padded to three
  // digits, .042.
  EXPECT_EQ(FormatRFC3339Millis(1772874303042), "2026-03-07T09:05:03.042Z");
  EXPECT_EQ(FormatRFC3339Millis(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(FormatRFC3339Millis(1772874303999), "2026-03-07T09:05:03.999Z");
  EXPECT_EQ(FormatRFC3339Millis(1772874303105), "2026-03-07T09:05:03.105Z");
  // Time before the epoch rounds down, not towards zero: -1 ms is second -1 plus 999 ms.
  EXPECT_EQ(FormatRFC3339Millis(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(FormatRFC3339(1772874303), "2026-03-07T09:05:03Z");
  // Both ends of four-digit years, the second before the epoch, and a five-digit year.
  const std::pair<int64_t, std::string_view> edges[] = {
      {-62167219200, "0000-01-01T00:00:00Z"}, {-62135596801, "0000-12-31T23:59:59Z"},
      {-1, "1969-12-31T23:59:59Z"},           {951782400, "2000-02-29T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"}, {253402300800, "10000-01-01T00:00:00Z"},
  };
  for (const auto& [secs, want] : edges) EXPECT_EQ(FormatRFC3339(secs), want) << secs;
  EXPECT_EQ(FormatList({"a", "b"}), "[a b]");
  EXPECT_EQ(FormatList({}), "[]");
}

TEST(FormatTimes, NanosDropTrailingZeros) {
  EXPECT_EQ(FormatRFC3339Nano(1797191532500000000), "2026-12-13T19:52:12.5Z");
  EXPECT_EQ(FormatRFC3339Nano(1797191532000000000), "2026-12-13T19:52:12Z");
  EXPECT_EQ(FormatRFC3339Nano(1797191532000000001), "2026-12-13T19:52:12.000000001Z");
}

TEST(FormatTimes, LocalWithZone) {
  // POSIX TZ strings count hours west of UTC, so their sign is the reverse of the printed offset:
  // CET-1 prints +01:00 and moves 09:05:03 to 10:05:03, while NST3:30 prints -03:30 and gives
  // 05:35:03.
  struct Case {
    const char* tz;
    const char* want;
    const char* wantMillis;
  };
  const Case cases[] = {
      {"UTC0", "2026-03-07T09:05:03Z", "2026-03-07T09:05:03.042Z"},
      {"CET-1", "2026-03-07T10:05:03+01:00", "2026-03-07T10:05:03.042+01:00"},
      {"NST3:30", "2026-03-07T05:35:03-03:30", "2026-03-07T05:35:03.042-03:30"},
  };
  // Holds a copy, because the pointer from getenv may not survive the setenv calls below; an empty
  // optional means TZ was unset, which differs from set but empty.
  std::optional<std::string> saved;
  if (const char* tz = std::getenv("TZ")) saved = tz;
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(FormatLocalRFC3339(1772874303), c.want) << c.tz;
    EXPECT_EQ(FormatLocalRFC3339Millis(1772874303042), c.wantMillis) << c.tz;
  }
  // Later tests in this process would otherwise run in the last zone of the table.
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(ParseRFC3339, ZonesFractionsAndRefusals) {
  EXPECT_EQ(ParseRFC3339("2026-12-13T19:52:12.5Z"), 1797191532500000000);
  EXPECT_EQ(ParseRFC3339("2026-12-13T20:52:12+01:00"), 1797191532000000000);
  EXPECT_EQ(ParseRFC3339("2026-12-13T19:52:12.000000001Z"), 1797191532000000001);
  // The refusals cover a missing time, a missing zone, a day or month that does not exist, a dot
  // without digits, ten fraction digits where nine is the finest a nanosecond count can hold, and
  // text after the zone.
  for (const char* bad : {"", "2026-12-13", "2026-12-13T19:52:12", "2026-02-30T00:00:00Z", "2026-12-13T19:52:12.Z",
                          "2026-12-13T19:52:12.1234567890Z", "2026-12-13T19:52:12Zx", "2026-13-01T00:00:00Z"})
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  // Formatting and parsing are inverses down to the last nanosecond digit.
  for (int64_t ns : {int64_t(0), int64_t(1797191532123456789)}) EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(ns)), ns);
}

TEST(TruncateUTF8, NeverSplitsASequence) {
  // The literal is split because c is a hex digit and would otherwise be read as part of the \xa9
  // escape.
  std::string s =
      "ab\xc3\xa9"
      "c";  // a b é c
  // The limit counts bytes: é takes bytes 3 and 4, so a limit of 3 falls back to 2.
  EXPECT_EQ(TruncateUTF8(s, 3), "ab");
  EXPECT_EQ(TruncateUTF8(s, 4), "ab\xc3\xa9");
  EXPECT_EQ(TruncateUTF8(s, 10), s);
}

TEST(TrimSpace, BothEnds) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(TrimSpace("x"), "x");
}

TEST(EqualFold, SimpleCaseFolding) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"HEVC", "hevc", true},
      {"Main 10", "main 10", true},
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89", true},  // Été, éTÉ
      {"\xe2\x84\xaa", "k", true},                       // the Kelvin sign folds to k
      {"h264", "h265", false},
      {"aac", "aac ", false},
      {"", "", true},
      {"a\xff", "A\xff", true},  // invalid bytes compare as they are
      {"a\xff", "a\xfe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(LowerASCII, LowersOnlyASCIILetters) {
  EXPECT_EQ(LowerASCII("SMPTE2084"), "smpte2084");
  EXPECT_EQ(LowerASCII("\xc3\x89T\xc3\xa9"), "\xc3\x89t\xc3\xa9");  // ÉTé: only the T changes
  EXPECT_EQ(LowerASCII(""), "");
}
