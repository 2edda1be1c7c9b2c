// The text of HTTP/1.1 on the wire that the server writes or checks itself: status lines, dates,
// header lines, and the framing rules a request head must meet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::listener {

// Appends "HTTP/1.1 404 Not Found\r\n"; an unknown code reads "status code 297".
void AppendStatusLine(std::string& out, int status);
// The current time in the form of the Date header. The text is the calling thread's own, and a
// later call of the thread in another second replaces it.
const std::string& HTTPDate();
// Unix seconds in that form (IMF-fixdate): "Tue, 14 Nov 2023 22:13:20 GMT".
std::string FormatHTTPDate(int64_t unixSeconds);
// Whether a response with this status may carry a body.
bool BodyAllowed(int status);
// The whole response a connection gets before it closes when its request head is refused.
std::string RejectResponse(int status);
// A header name that a client parses as one: a non-empty token.
bool ValidFieldName(std::string_view name);
// Appends "name: value\r\n"; line breaks in the value are written as blanks, so outside text in
// a value can never start a header or a body of its own.
void AppendField(std::string& out, std::string_view name, std::string_view value);
// A non-negative decimal Content-Length, nothing else.
std::optional<int64_t> ParseLength(std::string_view s);
// An absolute-form request target ("http://host:port/path?q") split into its authority and the
// origin form it names ("/path?q"; "/" when the path is empty); none for any other form.
struct AbsoluteForm {
  std::string authority;
  std::string originForm;
};
std::optional<AbsoluteForm> SplitAbsoluteForm(std::string_view target);
// Whether the last coding of a Transfer-Encoding value (its fields joined with ",") is chunked:
// only then does the body have a known end.
bool FinalCodingIsChunked(std::string_view codings);

}  // namespace orvo::listener
