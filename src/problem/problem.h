// The problem+json error body (RFC 7807 with a machine code and an optional field) of every
// failed HTTP request.
#pragma once

#include <string>
#include <string_view>

namespace orvo::problem {

// The content type of a problem body.
inline constexpr std::string_view ContentType = "application/problem+json";

// One failure as the client sees it. A plain value: the With* operations return changed copies.
struct Problem {
  std::string type;
  std::string title;
  int status = 0;
  std::string detail;  // left out of the JSON when empty
  std::string code;
  std::string field;  // left out of the JSON when empty

  // A copy with the detail set.
  Problem WithDetail(std::string detail) const;
  // A copy with the offending request field set.
  Problem WithField(std::string field) const;
  // The text form: "code: detail", or "code: title" without a detail.
  std::string Error() const;
  // The JSON object (keys in field order, "<", ">" and "&" escaped, no trailing line feed).
  std::string JSON() const;
};

// A problem of type "about:blank" with the status, code and title.
Problem New(int status, std::string code, std::string title);

// Fills an HTTP response (any type with Beast's set/result/body interface over a string body):
// the problem content type replacing any earlier one, the status, and the JSON plus one line feed.
template <class Response>
void Write(Response& res, const Problem& p) {
  res.set("Content-Type", ContentType);
  res.result(unsigned(p.status));
  res.body() = p.JSON() + "\n";
}

}  // namespace orvo::problem
