// Text forms the system prints: quoted strings, durations, timestamps and lists.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::base {

// The length of the valid UTF-8 sequence starting at s[i], with its code point in cp; 0 when the
// bytes there are no valid sequence (overlong forms and surrogates included).
std::size_t DecodeUTF8(std::string_view s, std::size_t i, char32_t& cp);
// Whether all of s is valid UTF-8 by that rule.
bool ValidUTF8(std::string_view s);

// A double-quoted string with backslash escapes (\a \b \f \n \r \t \v, \xHH for other control
// bytes, DEL and invalid UTF-8, \uHHHH / \UHHHHHHHH for non-printable characters).
std::string Quote(std::string_view s);
// Appends the escaped body of Quote (without the surrounding quotes).
void AppendQuotedBody(std::string& out, std::string_view s);

// Durations in Go form: "0s", "850ms", "1.5µs", "1m2.345s", "2h5m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// RFC 3339 in UTC with three fractional digits and "Z": "2026-03-07T09:05:03.042Z".
std::string FormatRFC3339Millis(int64_t unixMs);
// RFC 3339 in UTC without fraction: "2026-03-07T09:05:03Z".
std::string FormatRFC3339(int64_t unixSeconds);
// RFC 3339 in UTC with up to nine fractional digits, trailing zeros (and a zero fraction)
// dropped: "2026-12-13T19:52:12.5Z".
std::string FormatRFC3339Nano(int64_t unixNs);
// Unix nanoseconds of an RFC 3339 time ("Z" or a numeric offset, an optional fraction of up to
// nine digits); nullopt when the text is no such time.
std::optional<int64_t> ParseRFC3339(std::string_view s);
// Local time in RFC 3339 with milliseconds and the numeric zone: "2026-03-07T10:05:03.042+01:00".
std::string FormatLocalRFC3339Millis(int64_t unixMs);
// Local time in RFC 3339 without fraction: "2026-03-07T10:05:03+01:00".
std::string FormatLocalRFC3339(int64_t unixSeconds);

// A list as "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

// The longest prefix of s of at most maxBytes that does not split a UTF-8 sequence.
std::string_view TruncateUTF8(std::string_view s, std::size_t maxBytes);

// A decimal 64-bit integer with an optional leading sign and nothing around it.
std::optional<int64_t> ParseDecimal(std::string_view s);

// s without leading and trailing ASCII white space (blank, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);

// s with the ASCII letters A-Z lowered; other bytes stay as they are.
std::string LowerASCII(std::string_view s);

// Whether a and b are equal under Unicode simple case folding ("HEVC" and "hevc"); bytes that
// are no valid UTF-8 compare as they are.
bool EqualFold(std::string_view a, std::string_view b);

// Wall clock, Unix milliseconds.
int64_t NowMs();

}  // namespace orvo::base
