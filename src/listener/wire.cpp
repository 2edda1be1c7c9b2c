/*
 * Builds and checks pieces of HTTP/1.1 text as plain string work, without touching a connection.
 * The Append functions add to the caller's buffer, so a head can grow in one string, while the
 * parsing functions report malformed input through an empty optional or false and leave the answer
 * to the caller. Only HTTPDate keeps state between calls, and that per thread, so no locking is
 * needed.
 */
#include "listener/wire.h"

#include <strings.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ostream>  // the status header below streams without including it

#include <boost/beast/http/status.hpp>

#include "base/text.h"

namespace orvo::listener {

namespace http = boost::beast::http;

void AppendStatusLine(std::string& out, int status) {
  char code[16];
  std::string_view digits(code, std::size_t(std::to_chars(code, code + sizeof code, status).ptr - code));
  auto reason = http::obsolete_reason(http::status(unsigned(status)));
  out += "HTTP/1.1 ";
  out += digits;
  out += ' ';
  // Beast gives this placeholder for codes it does not know; 297 then reads "HTTP/1.1 297 status
  // code 297".
  if (reason.empty() || reason == "<unknown-status>") {
    out += "status code ";
    out += digits;
  } else {
    out.append(reason.data(), reason.size());
  }
  out += "\r\n";
}

const std::string& HTTPDate() {
  // The text changes once a second: each thread formats it then, not for every answer.
  thread_local int64_t formattedAt = -1;
  thread_local std::string formatted;
  auto now = int64_t(time(nullptr));
  // Compared for inequality, so a clock set back also renews the text; the initial -1 makes a
  // thread's first call format it.
  if (now != formattedAt) {
    formatted = FormatHTTPDate(now);
    formattedAt = now;
  }
  return formatted;
}

std::string FormatHTTPDate(int64_t unixSeconds) {
  time_t at = time_t(unixSeconds);
  tm t{};
  gmtime_r(&at, &t);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &t);
  return buf;
}

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

std::string RejectResponse(int status) {
  auto reason = http::obsolete_reason(http::status(unsigned(status)));
  std::string text = std::to_string(status) + " " + std::string(reason.data(), reason.size());
  // A server out of room says when to try again.
  std::string_view retry = status == 503 ? "Retry-After: 1\r\n" : "";
  // Without a Content-Length the body ends where the connection does, so the caller has to close
  // after sending this. The same text, such as "503 Service Unavailable", serves as reason and
  // body.
  return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\n" + std::string(retry) +
         "Connection: close\r\n\r\n" + text;
}

bool ValidFieldName(std::string_view name) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
  });
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out += ": ";
  // Each CR or LF becomes one blank, so "a\r\nb" is written as "a", two blanks, "b". Without a
  // further break, brk is the value's size and the step past it ends the loop.
  for (std::size_t at = 0; at < value.size();) {
    std::size_t brk = std::min(value.find_first_of("\r\n", at), value.size());
    out.append(value.substr(at, brk - at));
    if (brk < value.size()) out += ' ';
    at = brk + 1;
  }
  out += "\r\n";
}

std::optional<int64_t> ParseLength(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars skips no blanks and takes no plus sign. Empty text or a number beyond int64_t sets
  // ec, and "12x" stops short of the end.
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// Only the text after the last comma counts: "gzip, chunked" passes, while "chunked, gzip" and
// "chunked," do not.
bool FinalCodingIsChunked(std::string_view codings) {
  auto comma = codings.rfind(',');
  std::string_view last = comma == std::string_view::npos ? codings : codings.substr(comma + 1);
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
  return last.size() == 7 && ::strncasecmp(last.data(), "chunked", 7) == 0;
}

std::optional<AbsoluteForm> SplitAbsoluteForm(std::string_view target) {
  auto sep = target.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = target.substr(0, sep);
  if (!base::EqualFold(scheme, "http") && !base::EqualFold(scheme, "https")) return std::nullopt;
  std::string_view rest = target.substr(sep + 3);
  auto end = rest.find_first_of("/?");
  AbsoluteForm out{std::string(rest.substr(0, end)), ""};
  if (out.authority.empty()) return std::nullopt;
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  out.originForm = tail.starts_with('/') ? std::string(tail) : "/" + std::string(tail);
  return out;
}

}  // namespace orvo::listener
