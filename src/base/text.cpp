/*
 * Turns strings, times and durations into their printed forms, and parses times and integers back.
 * Quoting, validation and case-blind comparison step through text with DecodeUTF8, whose result 0
 * means that no valid sequence starts there. The timestamp writers with a fraction split the count
 * into seconds, rounded down, and a remainder that is not negative; all of them share
 * AppendDateTime for date and time of day. Nothing is kept between calls, but the local forms
 * depend on the process's time zone.
 */
#include "base/text.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <charconv>
#include <ctime>
#include <utility>

namespace orvo::base {
namespace {

// Printable as Go defines it: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t c) {
  // Of the separators only the ASCII space counts; U+00A0, for one, falls to the default and gets
  // escaped.
  if (c == ' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL: return true;
    default: return false;
  }
}

// Whole seconds and the milliseconds past them; times before 1970 round down.
std::pair<int64_t, int> SplitMillis(int64_t unixMs) {
  // Plain division would round towards zero; taking 999 off first rounds negatives down. For -1,
  // (-1 - 999) / 1000 is -1 second, and -1 + 1000 leaves 999 ms.
  int64_t secs = unixMs >= 0 ? unixMs / 1000 : (unixMs - 999) / 1000;
  return {secs, int(unixMs - secs * 1000)};
}

tm UTC(int64_t unixSeconds) {
  time_t t = time_t(unixSeconds);
  tm out{};
  gmtime_r(&t, &out);
  return out;
}

tm Local(int64_t unixSeconds) {
  time_t t = time_t(unixSeconds);
  tm out{};
  localtime_r(&t, &out);
  return out;
}

// The date and time of day as RFC 3339 writes them, without fraction or zone.
// "2026-03-07T09:05:03" appended to out. Written digit by digit: item replies carry several
// times per item, and a formatting call costs more than the whole rest of a time.
void AppendDateTime(std::string& out, const tm& t) {
  int year = t.tm_year + 1900;
  // Only a year of up to four digits fits the fixed buffer below; any other takes the slower
  // formatting.
  if (year < 0 || year > 9999) {
    out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                       t.tm_sec);
    return;
  }
  char buf[19];
  auto two = [&](char* at, int v) {
    at[0] = char('0' + v / 10 % 10);
    at[1] = char('0' + v % 10);
  };
  two(buf, year / 100);
  two(buf + 2, year % 100);
  buf[4] = '-';
  two(buf + 5, t.tm_mon + 1);
  buf[7] = '-';
  two(buf + 8, t.tm_mday);
  buf[10] = 'T';
  two(buf + 11, t.tm_hour);
  buf[13] = ':';
  two(buf + 14, t.tm_min);
  buf[16] = ':';
  two(buf + 17, t.tm_sec);
  out.append(buf, sizeof buf);
}

std::string DateTime(const tm& t) {
  std::string out;
  AppendDateTime(out, t);
  return out;
}

// A local time's zone as RFC 3339 writes it: "Z" at offset 0, else "+01:00" or "-05:30".
std::string Zone(const tm& local) {
  long off = local.tm_gmtoff;
  if (off == 0) return "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is kept apart so that the division and remainder work on a positive count: -19800
  // gives 5 hours and 1800 / 60 = 30 minutes, hence "-05:30".
  if (off < 0) off = -off;
  return fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

// Go's fmtFrac/fmtInt for durations: v is the count in units of 10^-prec.
std::string FracText(uint64_t v, int prec, uint64_t& rest) {
  // Takes prec digits off the low end of v, drops trailing zeros and leaves the whole units in
  // rest. For 1500 with prec 3 the two zeros are skipped and the 5 is kept: the result is ".5"
  // with rest 1. An all-zero fraction gives an empty string, without the point.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = int(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), char('0' + digit));
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  rest = v;
  return digits;
}

}  // namespace

// i must be less than s.size(), and cp is written only on success. The lead byte gives the length
// and the first bits, and each continuation byte adds six more: E2 82 AC goes 0x2, 0x82, 0x20AC.
std::size_t DecodeUTF8(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n;
  char32_t c;
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  // 80 to BF are continuation bytes, and C0 and C1 could only begin overlong forms, so no
  // multi-byte lead below C2 is accepted.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    c = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    c = b & 0x07;
  } else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    c = (c << 6) | (cb & 0x3F);
  }
  // The lead byte alone cannot rule out an overlong three- or four-byte form, a surrogate or a
  // value past 10FFFF (F4 90 80 80 is 0x110000). Two-byte forms need no check, since C2 already
  // starts at 0x80.
  if ((n == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (n == 4 && (c < 0x10000 || c > 0x10FFFF))) return 0;
  cp = c;
  return n;
}

bool ValidUTF8(std::string_view s) {
  char32_t cp = 0;
  for (std::size_t i = 0, n = 0; i < s.size(); i += n)
    if ((n = DecodeUTF8(s, i, cp)) == 0) return false;
  return true;
}

void AppendQuotedBody(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = DecodeUTF8(s, i, cp);
    // Only one byte is given up, so decoding resumes at the next one and a valid sequence after a
    // broken lead byte survives.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    i += n;
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (cp < 0x20 || cp == 0x7F) {
      out += fmt::format("\\x{:02x}", unsigned(cp));
    } else if (cp < 0x80 || IsPrint(cp)) {
      out.append(s.substr(i - n, n));
    } else if (cp <= 0xFFFF) {
      out += fmt::format("\\u{:04x}", unsigned(cp));
    } else {
      out += fmt::format("\\U{:08x}", unsigned(cp));
    }
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  AppendQuotedBody(out, s);
  out += '"';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive value does
  // not fit the signed type.
  uint64_t u = neg ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  std::string out;
  if (u < 1000000000ULL) {
    // Sub-second: one unit with a fraction.
    int prec;
    const char* unit;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    uint64_t rest;
    std::string frac = FracText(u, prec, rest);
    out = std::to_string(rest) + frac + unit;
  } else {
    uint64_t rest;
    // 62345000000 ns splits into ".345" and 62 seconds, then 2 s and 1 min, giving "1m2.345s".
    // Below the largest unit, zero units are still written: 7200 s is "2h0m0s".
    std::string frac = FracText(u, 9, rest);
    uint64_t secs = rest % 60;
    rest /= 60;
    out = std::to_string(secs) + frac + "s";
    if (rest > 0) {
      uint64_t mins = rest % 60;
      rest /= 60;
      out = std::to_string(mins) + "m" + out;
      if (rest > 0) out = std::to_string(rest) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string FormatRFC3339Millis(int64_t unixMs) {
  auto [secs, ms] = SplitMillis(unixMs);
  std::string out;
  out.reserve(24);
  AppendDateTime(out, UTC(secs));
  const char fraction[] = {'.', char('0' + ms / 100), char('0' + ms / 10 % 10), char('0' + ms % 10), 'Z'};
  out.append(fraction, sizeof fraction);
  return out;
}

std::string FormatRFC3339(int64_t unixSeconds) {
  std::string out;
  out.reserve(20);
  AppendDateTime(out, UTC(unixSeconds));
  out += 'Z';
  return out;
}

std::string FormatRFC3339Nano(int64_t unixNs) {
  // Rounds down as SplitMillis does, so ns lies between 0 and 999999999 for times before 1970 too.
  int64_t secs = unixNs >= 0 ? unixNs / 1000000000 : (unixNs - 999999999) / 1000000000;
  int64_t ns = unixNs - secs * 1000000000;
  std::string out = FormatRFC3339(secs);
  if (ns == 0) return out;
  // Padding to nine digits keeps leading zeros in place: 42 ns gives ".000000042". ns is not 0
  // here, so the stripping below stops at a non-zero digit.
  std::string frac = fmt::format("{:09}", ns);
  while (frac.back() == '0') frac.pop_back();
  out.insert(out.size() - 1, "." + frac);
  return out;
}

std::optional<int64_t> ParseRFC3339(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&](std::size_t n) -> std::optional<int> {
    if (i + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  };
  auto expect = [&](char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  };
  tm t{};
  auto year = digits(4);
  if (!year || !expect('-')) return std::nullopt;
  auto month = digits(2);
  if (!month || !expect('-')) return std::nullopt;
  auto day = digits(2);
  if (!day || !expect('T')) return std::nullopt;
  auto hour = digits(2);
  if (!hour || !expect(':')) return std::nullopt;
  auto minute = digits(2);
  if (!minute || !expect(':')) return std::nullopt;
  auto second = digits(2);
  if (!second) return std::nullopt;
  int64_t ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    // Each digit is worth a tenth of the one before: ".25" adds 2 * 100000000 and 5 * 10000000. A
    // tenth digit is refused, not rounded.
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (i - start >= 9) return std::nullopt;
      ns += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (expect('Z')) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    auto oh = digits(2);
    if (!oh || !expect(':')) return std::nullopt;
    auto om = digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = sign * (*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // A leap second (60) is refused too. The day's upper bound is left to the check after timegm,
  // which knows the month's length.
  if (*month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  t.tm_year = *year - 1900;
  t.tm_mon = *month - 1;
  t.tm_mday = *day;
  t.tm_hour = *hour;
  t.tm_min = *minute;
  t.tm_sec = *second;
  // timegm reads t as UTC whatever the process's zone and writes the normalised date back:
  // 2026-02-30 becomes 2 March, so tm_mday is 2 and no longer 30.
  time_t secs = timegm(&t);
  // timegm folds a day past the month's end into the next month: refuse such dates.
  if (t.tm_mday != *day) return std::nullopt;
  // The text gives UTC plus the offset, so the offset comes off again: 10:05:03+01:00 is 09:05:03
  // UTC.
  return (int64_t(secs) - offset) * 1000000000 + ns;
}

std::string FormatLocalRFC3339Millis(int64_t unixMs) {
  auto [secs, ms] = SplitMillis(unixMs);
  tm local = Local(secs);
  return DateTime(local) + fmt::format(".{:03}", ms) + Zone(local);
}

std::string FormatLocalRFC3339(int64_t unixSeconds) {
  tm local = Local(unixSeconds);
  return DateTime(local) + Zone(local);
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ca = 0, cb = 0;
    std::size_t na = DecodeUTF8(a, i, ca), nb = DecodeUTF8(b, j, cb);
    if (na == 0 || nb == 0) {
      // Passes only when both sides are invalid here with the same byte; an invalid byte does not
      // match a decoded character.
      if (na != nb || a[i] != b[j]) return false;
      ++i, ++j;
      continue;
    }
    if (ca != cb && u_foldCase(UChar32(ca), U_FOLD_CASE_DEFAULT) != u_foldCase(UChar32(cb), U_FOLD_CASE_DEFAULT))
      return false;
    i += na, j += nb;
  }
  return i == a.size() && j == b.size();
}

std::string_view TruncateUTF8(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // s is longer than maxBytes, so s[end] exists and is the first byte cut off. For "aé" cut to 2
  // bytes it is A9, a continuation byte, so end steps back to 1 and "a" remains.
  std::size_t end = maxBytes;
  // Step back over continuation bytes to the start of the cut sequence.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// from_chars accepts a "-" but no "+", so the plus is removed by hand. "+-5" keeps its plus and is
// refused, as are a lone sign, trailing text and values outside int64_t.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  // A leading "+" is a sign like "-".
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace orvo::base
